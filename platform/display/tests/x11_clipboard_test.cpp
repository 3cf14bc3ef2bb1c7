#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_clipboard.h>

#include <mirn-rpt/core/errlog.h>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool, ...) would break the gtest headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using platform::display::clipboard;

namespace {

TEST(X11Clipboard, TextGoesBothWaysAndOwnerChangesAreCounted)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    server.export_display();
    clipboard driver(server.display().c_str()), other(server.display().c_str());
    std::string text;
    EXPECT_FALSE(driver.read_text(text, 500));  // nobody owns it yet

    const int64_t before = driver.change_count();
    driver.set_text("gr\xc3\xbc\xc3\x9f dich");
    EXPECT_EQ(driver.change_count(), before + 1);
    ASSERT_TRUE(other.read_text(text));
    EXPECT_EQ(text, "gr\xc3\xbc\xc3\x9f dich");
    // The owner reads its own text too.
    ASSERT_TRUE(driver.read_text(text));
    EXPECT_EQ(text, "gr\xc3\xbc\xc3\x9f dich");

    other.set_text("from the other side");
    for (int i = 0; i < 200 && driver.change_count() == before + 1; ++i)
        driver.read_text(text, 10);  // bounded wait for the owner event
    EXPECT_GE(driver.change_count(), before + 2);
    ASSERT_TRUE(driver.read_text(text));
    EXPECT_EQ(text, "from the other side");

    // Larger than the reader's cap: refused.
    other.set_text(std::string(5000, 'x'));
    EXPECT_FALSE(driver.read_text(text, 2000, 4096));
    EXPECT_TRUE(driver.read_text(text, 2000, 8192));
    EXPECT_EQ(text.size(), 5000u);
}

// set_text returns once our own owner change is in, even while another
// client's change, made just before, is still being counted.
TEST(X11Clipboard, SetTextReturnsOwningTheSelectionRightAfterAnotherOwner)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    server.export_display();
    clipboard ours(server.display().c_str()), theirs(server.display().c_str());
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        theirs.set_text("theirs " + std::to_string(i));
        ours.set_text("ours " + std::to_string(i));
        std::string text;
        ASSERT_TRUE(theirs.read_text(text));
        ASSERT_EQ(text, "ours " + std::to_string(i));
    }
}

// A CLIPBOARD owner on its own connection and thread that always answers
// UTF8_STRING incrementally: the INCR property with `announced` as the size,
// then `text` in chunks of `chunk` bytes, each written when the reader has
// deleted the one before, then an empty chunk.
class incr_owner {
public:
    incr_owner(const std::string &display, std::string text, unsigned long announced, size_t chunk)
        : m_text(std::move(text)), m_announced(announced), m_chunk(chunk)
    {
        m_dpy = XOpenDisplay(display.c_str());
        if (!m_dpy)
            return;
        m_window = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_dpy, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_dpy, "UTF8_STRING", False);
        m_incr = XInternAtom(m_dpy, "INCR", False);
        XSetSelectionOwner(m_dpy, m_clipboard, m_window, CurrentTime);
        XSync(m_dpy, False);
        m_thread = std::thread([this] { loop(); });
    }
    ~incr_owner()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_dpy)
            XCloseDisplay(m_dpy);
    }
    bool ok() const { return m_dpy != nullptr; }
    // Chunks with data written so far (the empty last one not counted).
    int chunks() const { return m_chunks.load(); }

private:
    void loop()
    {
        while (!m_stop) {
            if (XPending(m_dpy) == 0) {
                pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
                poll(&p, 1, 50);
                continue;
            }
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (ev.type == SelectionRequest) {
                const XSelectionRequestEvent &req = ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = req.requestor;
                reply.selection = req.selection;
                reply.target = req.target;
                reply.time = req.time;
                reply.property = None;
                if (req.target == m_utf8 && req.property != None) {
                    // Watch the requestor's property before handing it INCR.
                    XSelectInput(m_dpy, req.requestor, PropertyChangeMask);
                    const long size = long(m_announced);
                    XChangeProperty(m_dpy, req.requestor, req.property, m_incr, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(&size), 1);
                    m_requestor = req.requestor;
                    m_property = req.property;
                    m_sent = 0;
                    m_sending = true;
                    reply.property = req.property;
                }
                XSendEvent(m_dpy, req.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
                XFlush(m_dpy);
            } else if (ev.type == PropertyNotify && m_sending && ev.xproperty.window == m_requestor &&
                       ev.xproperty.atom == m_property && ev.xproperty.state == PropertyDelete) {
                const size_t n = std::min(m_chunk, m_text.size() - m_sent);
                XChangeProperty(m_dpy, m_requestor, m_property, m_utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(m_text.data() + m_sent), int(n));
                XFlush(m_dpy);
                m_sent += n;
                if (n == 0)
                    m_sending = false;
                else
                    ++m_chunks;
            }
        }
    }

    Display *m_dpy = nullptr;
    Window m_window = 0, m_requestor = 0;
    Atom m_clipboard = 0, m_utf8 = 0, m_incr = 0, m_property = 0;
    std::string m_text;
    unsigned long m_announced;
    size_t m_chunk, m_sent = 0;
    bool m_sending = false;
    std::atomic<int> m_chunks{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The log lines written while one lives.
class captured_log {
public:
    captured_log()
    {
        std::lock_guard<std::mutex> l(mutex());
        lines().clear();
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::lock_guard<std::mutex> g(mutex());
            lines().emplace_back(line, n);
            return 1;
        });
    }
    ~captured_log() { mirn::errlog::set_log_filter(nullptr); }
    int count(const std::string &text)
    {
        std::lock_guard<std::mutex> l(mutex());
        return int(std::count_if(lines().begin(), lines().end(),
                                 [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }

private:
    static std::mutex &mutex()
    {
        static auto *m = new std::mutex;
        return *m;
    }
    static std::vector<std::string> &lines()
    {
        static auto *v = new std::vector<std::string>;
        return *v;
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + i * 131 % 26);
    return s;
}

TEST(X11Clipboard, IncrementalTransfersAreReadUpToTheCapAndRefusedBeyondIt)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    server.export_display();
    const std::string mib = pattern(1 << 20);
    const struct {
        const char *name;
        unsigned long announced;  // the owner's size hint
        size_t cap;
        bool read;
        int chunks_at_most;  // what the reader asked for before it stopped (reading
                             // the INCR property deletes it, which asks for one)
    } cases[] = {
        {"1 MiB under the default cap", 1 << 20, clipboard::default_cap, true, 16},
        {"announced above the cap", 1 << 20, 512 << 10, false, 1},
        // The hint is only a lower bound: the cap holds when the chunks pass it.
        {"announced small, sent above the cap", 1024, 512 << 10, false, 9},
        {"exactly the cap", 1 << 20, 1 << 20, true, 16},
    };
    clipboard reader(server.display().c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        incr_owner owner(server.display(), mib, c.announced, 64 << 10);
        ASSERT_TRUE(owner.ok());
        captured_log log;
        std::string text;
        ASSERT_EQ(reader.read_text(text, 20000, c.cap), c.read);
        if (c.read) {
            EXPECT_TRUE(text == mib) << text.size();
            EXPECT_EQ(owner.chunks(), 16);
            EXPECT_EQ(log.count("clipboard transfer too large"), 0);
        } else {
            EXPECT_LE(owner.chunks(), c.chunks_at_most);
            EXPECT_EQ(log.count("clipboard transfer too large"), 1);
        }
    }
    // A plain transfer after the refused ones is read whole.
    clipboard writer(server.display().c_str());
    writer.set_text("after the big ones");
    std::string text;
    ASSERT_TRUE(reader.read_text(text));
    EXPECT_EQ(text, "after the big ones");
}

TEST(X11Clipboard, AStalledOwnerEndsTheReadAtItsTimeOut)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    server.export_display();
    // An owner that never answers.
    Display *dpy = XOpenDisplay(server.display().c_str());
    ASSERT_NE(dpy, nullptr);
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), w, CurrentTime);
    XSync(dpy, False);
    clipboard reader(server.display().c_str());
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.read_text(text, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    XCloseDisplay(dpy);
}

TEST(X11Clipboard, AServerThatGoesAwayEndsOnlyTheClipboard)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
    server.export_display();
    clipboard driver(server.display().c_str());
    const int64_t before = driver.change_count();
    driver.set_text("before");
    // set_text waits for its own owner event only so long; a loaded
    // machine may deliver it later, and it must be in before the loss.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver.change_count() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t count = driver.change_count();
    ASSERT_EQ(count, before + 1);
    server.stop();

    // The clipboard's thread finds the loss on its socket (never through
    // Xlib's I/O error path, which ends the process by default), so a read
    // fails long before its time-out.
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.read_text(text, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(driver.read_text(text, 10000));
    // The server may have announced an owner change as it went down; what
    // counts is that nothing changes past the loss.
    const int64_t at_loss = driver.change_count();
    driver.set_text("after");
    EXPECT_EQ(driver.change_count(), at_loss);
    EXPECT_EQ(text, "");
}

} // namespace
