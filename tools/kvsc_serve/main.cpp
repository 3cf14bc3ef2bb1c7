// kvsc_serve: serves the screen-sharing protocol's server side on loopback
// TCP or a unix socket, one encoder per connection, one connection at a
// time, over a desktop driver chosen by name. Transport and driver events go
// out as JSON lines; the final frame of each connection can be dumped as PNG.
#include <platform/dispatch/main_queue.h>
#ifdef KVSC_SERVE_X11
#include <kvsc/mac/mac_driver.h>
#include <kvsc/mac/whiteboard_impl.h>
#include <platform/display/x11_display.h>
#endif
#include <kvsc/encoder.h>
#include <kvsc/synthetic/png_writer.h>
#include <kvsc/synthetic/synthetic_screen.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const char usage[] =
    "usage: kvsc_serve [options]\n"
    "Serves the screen-sharing encoder on one socket, one connection at a time.\n"
    "  --transport tcp|unix   tcp (default): loopback; unix: the --socket path\n"
    "  --port N               TCP port; 0 (default) picks a free one, reported in the\n"
    "                         \"listening\" event\n"
    "  --socket PATH          unix socket path (created, removed at exit)\n"
    "  --driver NAME          desktop driver: synthetic (default); x11 when built\n"
    "  --scene NAME           synthetic scene: static, \"moving window\", \"text scroll\",\n"
    "                         video (default static)\n"
    "  --size WxH             synthetic screen size (default 320x240)\n"
    "  --seed N               synthetic scene seed (default 1)\n"
    "  --frames N             scene steps per connection, then the screen stays still\n"
    "                         (default 0)\n"
    "  --step-ms N            milliseconds between scene steps (default 40)\n"
    "  --set KEY=VALUE        an encoder setting: control_keyboard, control_mouse,\n"
    "                         control_clipboard, clipboard_accept, clipboard_notify,\n"
    "                         accept_whiteboard, disable_local, disable_background\n"
    "                         (0/1); select_monitor,\n"
    "                         whiteboard_timeout (numbers); black_screen (text)\n"
    "  --local-clipboard N    after the first update, the local clipboard holds N bytes\n"
    "  --events PATH          JSON-lines events (default: standard output)\n"
    "  --png PATH             the final frame of each connection as PNG (overwritten)\n"
    "  --connections N        exit after N connections (default 0: serve for ever)\n"
    "  --log PATH             the engine's log file (default: standard error)\n"
    "Events: listening {port|socket}, connected {id}, driver events key {down, method,\n"
    "key}, pointer {mask, x, y}, clipboard {length, crc32}, transport events\n"
    "text_message {text}, user_active {active}, pause {reason}, region {x, y, w, h},\n"
    "driver_up {id}, black_screen_end, closed {id, by}, frame {path}.\n";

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

class event_log {
public:
    explicit event_log(FILE *f) : m_file(f) {}
    void write(const std::string &event, const std::string &fields = std::string())
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::fprintf(m_file, "{\"event\":\"%s\"%s%s}\n", event.c_str(), fields.empty() ? "" : ",", fields.c_str());
        std::fflush(m_file);
    }

private:
    std::mutex m_mutex;
    FILE *m_file;
};

// The encoder's way back: bytes to the socket, events to the log.
class socket_transport : public kvsc::encoder_ifc::transport {
public:
    socket_transport(int fd, event_log &events) : m_fd(fd), m_events(events) {}
    void send(const mirn::netbuf &bytes) override
    {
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
                    throw mirn::exception("send");
                data += n;
                length -= int(n);
            }
        }
    }
    void close() override
    {
        m_closed = true;
        ::shutdown(m_fd, SHUT_RDWR);
    }
    void text_message(const std::string &text) override { m_events.write("text_message", "\"text\":" + json_text(text)); }
    void user_active(bool active) override
    {
        m_events.write("user_active", std::string("\"active\":") + (active ? "true" : "false"));
    }
    void notify() override {}
    void black_screen_end(uint64_t) override { m_events.write("black_screen_end"); }
    void desktop_driver_up(uint32_t id) override { m_events.write("driver_up", "\"id\":" + std::to_string(id)); }
    void region(int32_t x, int32_t y, int32_t w, int32_t h) override
    {
        m_events.write("region", "\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                                     ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h));
    }
    void pause(int32_t reason) override { m_events.write("pause", "\"reason\":" + std::to_string(reason)); }
    bool closed() const { return m_closed; }

private:
    int m_fd;
    event_log &m_events;
    std::atomic<bool> m_closed{false};
};

struct options {
    std::string transport = "tcp";
    int port = 0;
    std::string socket_path;
    std::string driver = "synthetic";
    kvsc::synthetic::screen_config screen;
    int frames = 0;
    int step_ms = 40;
    kvsc::encoder_settings settings;
    int64_t local_clipboard = -1;
    std::string events_path, png_path, log_path;
    int connections = 0;
};

[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "kvsc_serve: %s\n%s", text.c_str(), usage);
    std::exit(2);
}

bool set_setting(kvsc::encoder_settings &s, const std::string &kv)
{
    const size_t eq = kv.find('=');
    if (eq == std::string::npos)
        return false;
    const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
    const std::map<std::string, bool kvsc::encoder_settings::*> flags = {
        {"control_keyboard", &kvsc::encoder_settings::control_keyboard},
        {"control_mouse", &kvsc::encoder_settings::control_mouse},
        {"control_clipboard", &kvsc::encoder_settings::control_clipboard},
        {"clipboard_accept", &kvsc::encoder_settings::clipboard_accept},
        {"clipboard_notify", &kvsc::encoder_settings::clipboard_notify},
        {"accept_whiteboard", &kvsc::encoder_settings::accept_whiteboard},
        {"disable_local", &kvsc::encoder_settings::disable_local},
        {"disable_background", &kvsc::encoder_settings::disable_background},
    };
    if (auto it = flags.find(key); it != flags.end()) {
        if (value != "0" && value != "1")
            return false;
        s.*(it->second) = value == "1";
        return true;
    }
    char *end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (key == "select_monitor" || key == "whiteboard_timeout") {
        if (value.empty() || *end)
            return false;
        (key == "select_monitor" ? s.select_monitor : s.whiteboard_timeout) = int32_t(number);
        return true;
    }
    if (key == "black_screen") {
        s.black_screen = value;
        return true;
    }
    return false;
}

long number_of(const std::string &text, const char *what)
{
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 0)
        fail(std::string("bad ") + what + ": " + text);
    return v;
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            fail("missing value for " + a);
        const std::string v = argv[++i];
        if (a == "--transport") {
            if (v != "tcp" && v != "unix")
                fail("bad transport: " + v);
            o.transport = v;
        } else if (a == "--port") {
            o.port = int(number_of(v, "port"));
        } else if (a == "--socket") {
            o.socket_path = v;
        } else if (a == "--driver") {
            o.driver = v;
        } else if (a == "--scene") {
            if (!kvsc::synthetic::scene_from_name(v, o.screen.kind))
                fail("unknown scene: " + v);
        } else if (a == "--size") {
            int w = 0, h = 0;
            if (std::sscanf(v.c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 8192 || h > 8192)
                fail("bad size: " + v);
            o.screen.width = w;
            o.screen.height = h;
        } else if (a == "--seed") {
            o.screen.seed = uint32_t(number_of(v, "seed"));
        } else if (a == "--frames") {
            o.frames = int(number_of(v, "frames"));
        } else if (a == "--step-ms") {
            o.step_ms = int(number_of(v, "step"));
        } else if (a == "--set") {
            if (!set_setting(o.settings, v))
                fail("bad setting: " + v);
        } else if (a == "--local-clipboard") {
            o.local_clipboard = number_of(v, "clipboard length");
        } else if (a == "--events") {
            o.events_path = v;
        } else if (a == "--png") {
            o.png_path = v;
        } else if (a == "--connections") {
            o.connections = int(number_of(v, "connections"));
        } else if (a == "--log") {
            o.log_path = v;
        } else {
            fail("unknown option: " + a);
        }
    }
    if (o.transport == "unix" && o.socket_path.empty())
        fail("--transport unix needs --socket");
    return o;
}

// Desktop drivers by name; the X11 driver adds its entry when it is built.
using driver_maker = std::function<kvsc::driver_ref(const options &)>;
std::map<std::string, driver_maker> &drivers()
{
    static std::map<std::string, driver_maker> table = {
        {"synthetic",
         [](const options &o) { return kvsc::driver_ref(new kvsc::synthetic::screen_driver(o.screen)); }},
#ifdef KVSC_SERVE_X11
        // The X server of $DISPLAY; reconfiguration work reaches the encoder
        // through the post function serve() sets.
        {"x11", [](const options &) { return kvsc::driver_ref(new kvsc::mac::mac_driver({})); }},
#endif
    };
    return table;
}

int listen_socket(const options &o, event_log &events)
{
    if (o.transport == "tcp") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(o.port));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
            fail(std::string("cannot listen: ") + std::strerror(errno));
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        events.write("listening", "\"port\":" + std::to_string(ntohs(a.sin_port)));
        return fd;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path the address cannot hold is refused, never cut.
    if (o.socket_path.size() >= sizeof a.sun_path)
        fail("socket path too long");
    std::memcpy(a.sun_path, o.socket_path.c_str(), o.socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(o.socket_path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
        fail(std::string("cannot listen: ") + std::strerror(errno));
    ::chmod(o.socket_path.c_str(), 0600);
    events.write("listening", "\"socket\":" + json_text(o.socket_path));
    return fd;
}

void serve(int fd, int id, const options &o, event_log &events)
{
    events.write("connected", "\"id\":" + std::to_string(id));
    const kvsc::driver_ref driver = drivers()[o.driver](o);
    auto *screen = dynamic_cast<kvsc::synthetic::screen_driver *>(driver.get());
    mirn::refc_obj<socket_transport> transport(new socket_transport(fd, events));
    mirn::refc_obj<kvsc::encoder> enc(new kvsc::encoder(transport));
    // The encoder may outlive this function on its own threads; the driver
    // must not: its destructor restores the desktop and logs, which after
    // main has returned would reach statics already destroyed. The factory
    // runs only while `driver` is held here, and the encoder lets go of its
    // own handle when it stops.
    kvsc::desktop_driver *const raw_driver = driver.get();
    enc->set_driver_factory([raw_driver] { return kvsc::driver_ref(raw_driver); });
#ifdef KVSC_SERVE_X11
    if (auto *x11 = dynamic_cast<kvsc::mac::mac_driver *>(driver.get())) {
        kvsc::encoder *e = enc.get();
        x11->set_post([e](std::function<void()> fn) { e->run_on_executor(std::move(fn)); });
        // Overlays are windows on the same X server, run by the main queue.
        enc->set_whiteboard_factory([](bool local) { return kvsc::mac::create_whiteboard(local); });
    }
#endif
    enc->settings(o.settings);
    enc->start();

    // The scene advances on the encoder's thread, which owns the driver.
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
    std::thread stepper([&] {
        bool clipboard_set = false;
        for (int frame = 0; !done && screen; ++frame) {
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait_for(l, std::chrono::milliseconds(o.step_ms), [&] { return done.load(); });
            }
            if (done)
                break;
            if (frame < o.frames)
                enc->run_on_executor([screen] { screen->step(); });
            if (!clipboard_set && o.local_clipboard >= 0 && enc->protocol_state() == 4) {
                clipboard_set = true;
                const std::string text(size_t(o.local_clipboard), 'c');
                enc->run_on_executor([screen, text] { screen->set_local_clipboard(text); });
            }
            if (frame >= o.frames && (o.local_clipboard < 0 || clipboard_set))
                break;
        }
    });

    std::string by = "viewer";
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        if (transport->closed()) {
            by = "encoder";
            break;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (transport->closed())
                by = "encoder";
            break;
        }
        enc->data(mirn::netbuf::from_buffer(buffer, int(n)));
    }
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    stepper.join();
    enc->stop();
    enc->drain(10000);
    if (screen) {
        for (const kvsc::synthetic::injected_event &e : screen->events()) {
            switch (e.kind) {
            case kvsc::synthetic::injected_event::key_call:
                events.write("key", "\"down\":" + std::to_string(e.a) + ",\"method\":" + std::to_string(e.b) +
                                        ",\"key\":" + std::to_string(e.key));
                break;
            case kvsc::synthetic::injected_event::pointer_call:
                events.write("pointer", "\"mask\":" + std::to_string(e.a) + ",\"x\":" + std::to_string(e.x) +
                                            ",\"y\":" + std::to_string(e.y));
                break;
            case kvsc::synthetic::injected_event::clipboard_call:
                // The text itself stays out of the trace.
                events.write("clipboard", "\"length\":" + std::to_string(e.text.size()) + ",\"crc32\":" +
                                              std::to_string(crc32(0, reinterpret_cast<const Bytef *>(e.text.data()),
                                                                   uInt(e.text.size()))));
                break;
            }
        }
        // Written aside and renamed, so a reader never sees half a file.
        const std::string part = o.png_path + ".part";
        if (!o.png_path.empty() && screen->dump_png(part) && ::rename(part.c_str(), o.png_path.c_str()) == 0)
            events.write("frame", "\"path\":" + json_text(o.png_path));
    }
#ifdef KVSC_SERVE_X11
    // The X server's own picture of the root, read after the connection ended,
    // is the reference the viewer's frame is compared with.
    if (auto *x11 = dynamic_cast<kvsc::mac::mac_driver *>(driver.get()); !screen && !o.png_path.empty() && x11) {
        try {
            platform::display::connection x;
            // What the driver captured: one monitor or the whole desktop,
            // whose coordinates start at the primary screen's corner.
            const kvsc::Rect cap = x11->capture_rect(), primary = kvsc::mac::primary_screen_frame();
            platform::display::rect area{0, 0, x.root_width(), x.root_height()};
            if (cap.width > 0 && cap.height > 0)
                area = {cap.x + primary.x, cap.y + primary.y, cap.width, cap.height};
            const int32_t w = area.width, h = area.height;
            std::vector<uint32_t> pixels(size_t(w) * size_t(h));
            const std::string part = o.png_path + ".part";
            if (x.capture(area, reinterpret_cast<uint8_t *>(pixels.data()), w * 4) &&
                kvsc::synthetic::write_png(part, pixels.data(), w, h, w) &&
                ::rename(part.c_str(), o.png_path.c_str()) == 0)
                events.write("frame", "\"path\":" + json_text(o.png_path));
        } catch (const std::exception &e) {
            events.write("frame_failed", "\"why\":" + json_text(e.what()));
        }
    }
#endif
    ::close(fd);
    events.write("closed", "\"id\":" + std::to_string(id) + ",\"by\":\"" + by + "\"");
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const options o = parse(argc, argv);
    if (!drivers().count(o.driver))
        fail("unknown driver: " + o.driver);
    FILE *out = stdout;
    if (!o.events_path.empty() && !(out = std::fopen(o.events_path.c_str(), "w")))
        fail("cannot write " + o.events_path);
    if (!o.log_path.empty()) {
        mirn::errlog::set_log_file(o.log_path);
        mirn::errlog::enable_errlog_stderr(false);
    } else
        mirn::errlog::enable_errlog_stderr(true);
    event_log events(out);
    const int listener = listen_socket(o, events);
    // The main thread drains the main queue (key injection of the X11
    // driver); the connections are served beside it.
    std::thread server([&] {
    for (int id = 1; o.connections == 0 || id <= o.connections; ++id) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        serve(fd, id, o, events);
    }
    platform::dispatch::main_queue::get().quit();
    });
    platform::dispatch::main_queue::get().run();
    server.join();
    ::close(listener);
    if (o.transport == "unix")
        ::unlink(o.socket_path.c_str());
    mirn::errlog::wait_for_flush();
    return 0;
}
