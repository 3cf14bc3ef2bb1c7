#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_clipboard.h>

#include <gtest/gtest.h>

// Xlib last: its macros (None, Bool, ...) would break the gtest headers.
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

using platform::display::clipboard;

namespace {

TEST(X11Clipboard, TextGoesBothWaysAndOwnerChangesAreCounted)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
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

TEST(X11Clipboard, AStalledOwnerEndsTheReadAtItsTimeOut)
{
    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 320, 240);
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
    driver.set_text("after");
    EXPECT_EQ(driver.change_count(), count);
    EXPECT_EQ(text, "");
}

} // namespace
