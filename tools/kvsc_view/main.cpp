// kvsc_view: the viewer side of the screen-sharing protocol on loopback TCP
// or a unix socket. The decoder draws into frames in memory; the last
// presented frame is written as PNG, the statistics as JSON, and scripted
// Qt input events go through the decoder's input proxy after the first
// presented frame. One JSON summary line on standard output.
#include <kvsc/decoder.h>
#include <kvsc/decoder_input.h>
#include <kvsc/mac/local_keyboard.h>
#include <kvsc/synthetic/memory_frame.h>
#include <kvsc/synthetic/png_writer.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/timebase.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char usage[] =
    "usage: kvsc_view (--connect HOST:PORT | --unix PATH) [options]\n"
    "  --preset ID            view quality (default ZRLE_24)\n"
    "  --frame-version N      the frames' interface version (default 4; below 4 the\n"
    "                         decoder draws the cursor into the frame)\n"
    "  --quiet-ms N           end after this long without a presented frame (default 800)\n"
    "  --max-seconds N        end after this long in any case (default 30)\n"
    "  --png PATH             the last presented frame as PNG\n"
    "  --frames-dir DIR       every presented frame as DIR/frame-N.png\n"
    "  --stats PATH           the decoder's statistics as JSON at the end\n"
    "  --trace PATH           one JSON line a presented frame: {\"ms\", \"bytes\",\n"
    "                         \"pixels\", \"changed\"}, the time (CLOCK_MONOTONIC, ms to\n"
    "                         the microsecond), the bytes received and pixels decoded\n"
    "                         so far and the pixels that differ from the frame\n"
    "                         presented before; and one a script line as it is\n"
    "                         sent: {\"ms\", \"input\"}\n"
    "  --watch X,Y,W,H        each frame's trace line adds \"watch\", a hash of\n"
    "                         that box's pixels (when the picture there is whole)\n"
    "  --script PATH          input after the first presented frame, one a line:\n"
    "                           key TYPE QTKEY MODIFIERS TEXT [NATIVEFLAGS NATIVEKEY]\n"
    "                           mouse TYPE X Y VALUE | special CODE | focus 0|1\n"
    "                           clipboard TEXT | type_clipboard | wait MS\n"
    "                         (numbers decimal or 0x hexadecimal)\n"
    "  --log PATH             the engine's log (default: standard error)\n"
    "  --local-keyboard DISPLAY  compose dead keys with this X display's keyboard\n"
    "Summary: {\"result\": \"ok\"|\"error\", \"error\", \"frames\", \"width\", \"height\",\n"
    "\"clipboard\": [texts from the server]}. Exit 0 ok, 1 protocol error, 2 usage.\n";

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "kvsc_view: %s\n%s", text.c_str(), usage);
    std::exit(2);
}

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

using kvsc::synthetic::memory_frame;

struct options {
    std::string connect, unix_path, preset = "ZRLE_24", png, frames_dir, stats, script, log, trace;
    uint32_t frame_version = 4;
    bool watch = false;
    int32_t watch_x = 0, watch_y = 0, watch_w = 0, watch_h = 0;
    int64_t quiet_ms = 800;
    double max_seconds = 30;
};

class viewer_transport : public kvsc::decoder::transport {
public:
    viewer_transport(int fd, const options &o) : m_fd(fd), m_options(o) {}
    void send(mirn::netbuf bytes) override
    {
        std::lock_guard<std::mutex> l(m_send_mutex);
        mirn::netbuf::iterator it(bytes);
        for (; it.valid(); it.next()) {
            const char *data;
            int length;
            it.get(data, length);
            while (length > 0) {
                const ssize_t n = ::send(m_fd, data, size_t(length), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                data += n;
                length -= int(n);
            }
        }
    }
    void close() override
    {
        ::shutdown(m_fd, SHUT_RDWR);
        std::lock_guard<std::mutex> l(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }
    mirn_abi::frame_handle create_frame(int32_t w, int32_t h, uint32_t index, mirn_abi::input_event_ifc *in) override
    {
        if (index == 0)
            m_input = in;
        return mirn_abi::frame_handle(
            new memory_frame(w, h, m_options.frame_version, [this](const memory_frame &f) { presented(f); }));
    }
    void server_clipboard(const std::string &text) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_clipboard.push_back(text);
    }

    // To the microsecond: an echo of a pointer move may take less than a millisecond.
    static double now_ms()
    {
        return double(std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count()) /
               1000.0;
    }
    // A scripted line as it is sent, for the latency of its echo.
    void trace_input(const std::string &line)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_trace && line.rfind("wait", 0) != 0)
            std::fprintf(m_trace, "{\"ms\": %.3f, \"input\": %s}\n", now_ms(), json_text(line).c_str());
    }
    void presented(const memory_frame &f)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        const double at = now_ms();
        // What the frame changed, counted before it replaces the last one.
        uint64_t changed = 0;
        if (m_trace) {
            const std::vector<uint32_t> &now = f.pixels();
            if (now.size() != m_last.size())
                changed = now.size();
            else
                for (size_t i = 0; i < now.size(); ++i)
                    changed += now[i] != m_last[i];
        }
        m_last = f.pixels();
        m_w = f.width();
        m_h = f.height();
        ++m_frames;
        m_last_present = mirn::relative_time();
        if (m_trace) {
            std::string watch;
            if (m_options.watch)
                watch = ", \"watch\": " + std::to_string(watch_hash());
            std::fprintf(m_trace, "{\"ms\": %.3f, \"bytes\": %llu, \"pixels\": %llu, \"changed\": %llu%s}\n", at,
                         static_cast<unsigned long long>(m_bytes.load()),
                         static_cast<unsigned long long>(f.put_count()), static_cast<unsigned long long>(changed),
                         watch.c_str());
        }
        if (!m_options.frames_dir.empty())
            kvsc::synthetic::write_png(m_options.frames_dir + "/frame-" + std::to_string(m_frames) + ".png",
                                       m_last.data(), m_w, m_h, m_w);
        m_changed.notify_all();
    }
    // FNV-1a over the watched box of the last frame; 0 when it does not fit.
    uint64_t watch_hash() const
    {
        const options &o = m_options;
        if (o.watch_x < 0 || o.watch_y < 0 || o.watch_w <= 0 || o.watch_h <= 0 ||
            int64_t(o.watch_x) + o.watch_w > m_w || int64_t(o.watch_y) + o.watch_h > m_h)
            return 0;
        uint64_t h = 1469598103934665603ull;
        for (int32_t y = o.watch_y; y < o.watch_y + o.watch_h; ++y)
            for (int32_t x = o.watch_x; x < o.watch_x + o.watch_w; ++x) {
                h ^= m_last[size_t(y) * size_t(m_w) + size_t(x)] & 0xFFFFFF;
                h *= 1099511628211ull;
            }
        return h;
    }
    // Waits until closed, quiet or past the deadline; true when closed.
    bool wait_end(int64_t deadline, bool quiet)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        for (;;) {
            const int64_t now = mirn::relative_time();
            if (m_closed)
                return true;
            if (now >= deadline || (quiet && m_frames > 0 && now - m_last_present >= m_options.quiet_ms))
                return false;
            m_changed.wait_for(l, std::chrono::milliseconds(20));
        }
    }
    bool wait_first_frame(int64_t deadline)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_changed.wait_for(l, std::chrono::milliseconds(std::max<int64_t>(deadline - mirn::relative_time(), 0)),
                                  [&] { return m_frames > 0 || m_closed; }) &&
               m_frames > 0;
    }

    int m_fd;
    const options &m_options;
    std::mutex m_send_mutex, m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
    std::atomic<mirn_abi::input_event_ifc *> m_input{nullptr};
    std::vector<std::string> m_clipboard;
    std::vector<uint32_t> m_last;
    int32_t m_w = 0, m_h = 0;
    int m_frames = 0;
    int64_t m_last_present = 0;
    std::atomic<uint64_t> m_bytes{0};
    FILE *m_trace = nullptr;
};

uint64_t number(const std::string &text)
{
    return std::strtoull(text.c_str(), nullptr, 0);
}

int connect_to(const options &o)
{
    if (!o.unix_path.empty()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (o.unix_path.size() >= sizeof addr.sun_path)
            fail("socket path too long");
        std::memcpy(addr.sun_path, o.unix_path.c_str(), o.unix_path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    const size_t colon = o.connect.rfind(':');
    if (colon == std::string::npos)
        fail("--connect wants HOST:PORT");
    const std::string host = o.connect.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost")
        fail("only loopback is served");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(number(o.connect.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One scripted line into the proxy or the decoder.
void run_line(const std::string &line, mirn_abi::input_event_ifc *in, kvsc::decoder &d)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::vector<std::string> args;
    for (std::string w; words >> w;)
        args.push_back(w);
    auto arg = [&](size_t i, uint64_t fallback = 0) { return i < args.size() ? number(args[i]) : fallback; };
    if (verb == "key" && args.size() >= 4) {
        in->key_event(int32_t(arg(0)), int32_t(arg(1)), uint32_t(arg(2)), uint32_t(arg(3)),
                      args.size() > 4 ? arg(4) : uint64_t(-1), args.size() > 5 ? int32_t(arg(5)) : -1);
    } else if (verb == "mouse" && args.size() >= 4) {
        in->mouse_event(int32_t(arg(0)), {int32_t(arg(1)), int32_t(arg(2))}, int32_t(int64_t(arg(3))));
    } else if (verb == "special" && !args.empty()) {
        in->special(int32_t(arg(0)));
    } else if (verb == "focus" && !args.empty()) {
        in->set_focus(arg(0) != 0);
    } else if (verb == "clipboard") {
        d.send_clipboard(line.size() > 10 ? line.substr(10) : std::string());
    } else if (verb == "type_clipboard") {
        d.type_clipboard();
    } else if (verb == "wait" && !args.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(arg(0)));
    } else if (!verb.empty() && verb[0] != '#') {
        fail("bad script line: " + line);
    }
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--connect")
            o.connect = value();
        else if (a == "--unix")
            o.unix_path = value();
        else if (a == "--preset")
            o.preset = value();
        else if (a == "--frame-version")
            o.frame_version = uint32_t(number(value()));
        else if (a == "--quiet-ms")
            o.quiet_ms = int64_t(number(value()));
        else if (a == "--max-seconds")
            o.max_seconds = std::atof(value().c_str());
        else if (a == "--png")
            o.png = value();
        else if (a == "--frames-dir")
            o.frames_dir = value();
        else if (a == "--stats")
            o.stats = value();
        else if (a == "--trace")
            o.trace = value();
        else if (a == "--script")
            o.script = value();
        else if (a == "--log")
            o.log = value();
        else if (a == "--watch") {
            o.watch = std::sscanf(value().c_str(), "%d,%d,%d,%d", &o.watch_x, &o.watch_y, &o.watch_w, &o.watch_h) == 4;
            if (!o.watch)
                fail("--watch wants X,Y,W,H");
        }
        else if (a == "--local-keyboard") {
            // Dead keys and the right Option read from this X display's keyboard.
            if (!kvsc::mac::bind_x11_local_keyboard(value().c_str()))
                fail("cannot open the local keyboard's display");
        } else if (a == "--help")
            fail("");
        else
            fail("unknown option " + a);
    }
    if (o.connect.empty() == o.unix_path.empty())
        fail("one of --connect or --unix");
    if (!o.log.empty()) {
        mirn::errlog::set_log_file(o.log);
        mirn::errlog::enable_errlog_stderr(false);
    }
    std::vector<std::string> script;
    if (!o.script.empty()) {
        std::ifstream in(o.script);
        if (!in)
            fail("cannot read " + o.script);
        for (std::string line; std::getline(in, line);)
            script.push_back(line);
    }

    const int fd = connect_to(o);
    if (fd < 0) {
        std::printf("{\"result\": \"error\", \"error\": \"connect\"}\n");
        return 1;
    }
    const int64_t deadline = mirn::relative_time() + int64_t(o.max_seconds * 1000);
    viewer_transport t(fd, o);
    if (!o.trace.empty() && !(t.m_trace = std::fopen(o.trace.c_str(), "w")))
        fail("cannot write " + o.trace);
    // The decoder's work runs on a pool thread of its own, as in the viewer.
    mirn::thread_pool pool(1, 5000);
    mirn::refc_obj<kvsc::decoder> d = kvsc::decoder::create(t, pool.as_executor());
    d->set_pixel_format(o.preset);
    d->set_focus(true);
    std::thread reader([&] {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            t.m_bytes += uint64_t(n);
            d->receive(mirn::netbuf::from_string(std::string(buf, size_t(n))));
        }
        d->stop();
    });

    if (!script.empty() && t.wait_first_frame(deadline))
        for (const auto &line : script)
            if (mirn_abi::input_event_ifc *in = t.m_input.load()) {
                t.trace_input(line);
                run_line(line, in, *d);
            }
    t.wait_end(deadline, true);
    d->stop();
    ::shutdown(fd, SHUT_RDWR);
    reader.join();

    // What the decoder knows, read on its executor once its work is done.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string error;
    std::map<std::string, int32_t> stats;
    d->run_on_executor([&] {
        std::lock_guard<std::mutex> l(m);
        error = d->error();
        d->stats_values(stats);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return done; });
    }
    ::close(fd);

    std::lock_guard<std::mutex> l(t.m_mutex);
    if (t.m_trace)
        std::fclose(std::exchange(t.m_trace, nullptr));
    if (!o.png.empty() && t.m_frames > 0)
        kvsc::synthetic::write_png(o.png, t.m_last.data(), t.m_w, t.m_h, t.m_w);
    if (!o.stats.empty()) {
        std::ofstream out(o.stats);
        out << "{";
        bool first = true;
        for (const auto &[name, value] : stats) {
            out << (first ? "" : ", ") << json_text(name) << ": " << value;
            first = false;
        }
        out << "}\n";
    }
    std::string clip = "[";
    for (size_t i = 0; i < t.m_clipboard.size(); ++i)
        clip += (i ? ", " : "") + json_text(t.m_clipboard[i]);
    clip += "]";
    std::printf("{\"result\": \"%s\", \"error\": %s, \"frames\": %d, \"width\": %d, \"height\": %d, "
                "\"clipboard\": %s}\n",
                error.empty() ? "ok" : "error", json_text(error).c_str(), t.m_frames, t.m_w, t.m_h, clip.c_str());
    std::fflush(stdout);
    d.reset();
    mirn::errlog::wait_for_flush();
    return error.empty() ? 0 : 1;
}
