// ipc2_peer: one end of a local IPC version-2 channel, for tests.
//
//   ipc2_peer server NAME [--uid UID]
//       listens on NAME, echoes every message back, prints one line per
//       event ("listening", "connected PID UID", "received SIZE",
//       "disconnected") and the channel's log lines; ends on standard input's
//       end.
//   ipc2_peer client NAME KNOB [--uid UID]
//       connects with a raw socket and plays one knob:
//         ping        one message, waits for its echo
//         split       the length in 1 + 7 bytes, then the payload
//         big         one 100,000-byte message, waits for its echo
//         two         two frames in one write, waits for both echoes
//         zero        a zero-length frame, then "after zero"
//         midframe    half a frame, then closes
//         negative    a length of -1
//         huge        a length of 2^40
//         flood       frames without ever reading, until a write fails
//         slow        one big message, reads the echo a byte at a time
//       prints "ok" or "failed: ..." and exits 0 or 1. With --uid (as
//       root) it takes that user before connecting.
//   ipc2_peer -ipc NAME
//       the screen streamer's end of the encoder channel, as the plug-in
//       starts it (installed as "kvsc_stream" beside a copy of Pavona.so).
//       It connects, registers with a keep-alive (tag 0 and its pid) and
//       sends one a second until the plug-in stops the stream (tag 20) or
//       the channel ends. It echoes protocol bytes (tag 10), answers calls
//       (tag 110) by the function name: "ok" succeeds, "fail" fails with
//       "remote failed", "late" succeeds after 600 ms, anything else is
//       never answered. IPC2_PEER_RECORD names a file that gets one line
//       per message received ("TAG HEX", HEX the bytes before the tag);
//       IPC2_PEER_KNOB is one of:
//         register_ms=N  first keep-alive after N ms
//         never          connects but never registers
//         exit           exits at once with 3
//         foreign        a child connects first and waits to be dropped
//         pause3         after registering, a pause of type 3 (tag 90)
//         unknown_tag    after registering, a message of tag 99
//         close          after registering, the close (tag 20)
//         kill           after registering, kills itself (SIGKILL)
//         events         after registering, one of every transport event
//         log            after registering, the log line "stand-in: hello"
//                        then one that cannot be read
//   ipc2_peer plugin NAME PROGRAM
//       the plug-in's end of the encoder channel against a real streamer:
//       listens on NAME, starts "PROGRAM -ipc NAME" as the plug-in's client
//       starts kvsc_stream, admits only that process's connection, waits
//       for its registration (tag 0 with its pid), sends the encoder's
//       settings and start, and stops it (tag 20) once the first protocol
//       bytes came back. Prints "listening", "started PID", "registered
//       PID", every relayed log line behind a "+", one line per transport
//       callback ("send SIZE HEX", "close", "user_active 1", ...),
//       "disconnected" and "exit STATUS", and its own log lines behind
//       "log "; exits 0 when the streamer sent protocol bytes, the channel
//       ended and the streamer ended with 0, else 1 (each wait is bounded;
//       a streamer whose encoder closes at once stops it there).
#include <ipc2/ipc2.h>

#include <plugin/kvsc_proxy.h>
#include <kvsc/encoder_settings.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/system_root.h>

#include <mirn-rpt/core/packet.h>

#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::mutex g_out;

void say(const std::string &line)
{
    std::lock_guard l(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class echo : public mirn::ipc2::receiver {
public:
    void on_connected(const mirn::refc_obj<mirn::ipc2::transport> &t) override
    {
        // One echo per connection, so the transport is kept per task.
        say("connected " + std::to_string(t->peer_pid()) + " " + std::to_string(t->peer_uid()));
        std::lock_guard l(m);
        last = t;
    }
    void on_received(mirn::netbuf &message) override
    {
        say("received " + std::to_string(message.size()));
        mirn::refc_obj<mirn::ipc2::transport> t;
        {
            std::lock_guard l(m);
            t = last;
        }
        if (t)
            t->send(message);
    }
    void on_disconnected() override { say("disconnected"); }
    mirn::executor executor() override { return mirn::scheduler_pool(); }

    std::mutex m;
    mirn::refc_obj<mirn::ipc2::transport> last;
};

std::string field(int64_t length)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
    return s;
}

std::string frame(const std::string &payload) { return field(static_cast<int64_t>(payload.size())) + payload; }

bool put(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool get(int fd, size_t n, std::string &out, bool slowly = false)
{
    out.assign(n, '\0');
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, out.data() + done, slowly ? 1 : n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
        if (slowly && done % 4096 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool get_frame(int fd, std::string &payload, bool slowly = false)
{
    std::string head;
    if (!get(fd, 8, head))
        return false;
    uint64_t raw = 0;
    for (int i = 0; i < 8; ++i)
        raw |= static_cast<uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    return get(fd, raw, payload, slowly);
}

// The peer's stream ends (it dropped us) within the time-out.
bool dropped(int fd)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    const ssize_t r = ::recv(fd, &b, 1, 0);
    // Data we wrote and the server never read makes its close a reset.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool take_uid(int argc, char **argv)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--uid") == 0) {
            const uid_t uid = static_cast<uid_t>(std::atoi(argv[i + 1]));
            if (setgid(uid) != 0 || setuid(uid) != 0) {
                say("failed: setuid");
                return false;
            }
        }
    return true;
}

int run_server(const std::string &name, int argc, char **argv)
{
    if (!take_uid(argc, argv))
        return 1;
    mirn::errlog::set_log_filter([](const char *line, size_t n) {
        say("log " + std::string(line, n));
        return 0;
    });
    mirn::refc_obj<echo> r(new echo);
    mirn::ipc2::server s(mirn::refc_obj<mirn::ipc2::receiver>(r.raw()), name, false, true);
    if (!s.running()) {
        say("failed: listen");
        return 1;
    }
    say("listening");
    char b;
    while (::read(0, &b, 1) > 0) {
    }
    return 0;
}

int run_client(const std::string &name, const std::string &knob, int argc, char **argv)
{
    if (!take_uid(argc, argv))
        return 1;
    const std::string path = mirn::system_path("/tmp") + "/" + name + ".ipc";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return 1;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        say("failed: connect");
        return 1;
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    bool ok = false;
    if (knob == "ping") {
        ok = put(fd, frame("ping")) && get_frame(fd, got) && got == "ping";
    } else if (knob == "split") {
        ok = put(fd, field(5).substr(0, 1)) && (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true) &&
             put(fd, field(5).substr(1) + "split") && get_frame(fd, got) && got == "split";
    } else if (knob == "big" || knob == "slow") {
        std::string big(100000, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i % 253);
        ok = put(fd, frame(big)) && get_frame(fd, got, knob == "slow") && got == big;
    } else if (knob == "two") {
        std::string second;
        ok = put(fd, frame("one") + frame("two")) && get_frame(fd, got) && get_frame(fd, second) && got == "one" &&
             second == "two";
    } else if (knob == "zero") {
        std::string second;
        ok = put(fd, field(0) + frame("after zero")) && get_frame(fd, got) && get_frame(fd, second) && got.empty() &&
             second == "after zero";
    } else if (knob == "midframe") {
        ok = put(fd, field(10) + "abc");
    } else if (knob == "negative" || knob == "huge") {
        ok = put(fd, field(knob == "negative" ? -1 : int64_t(1) << 40) + frame("never")) && dropped(fd);
    } else if (knob == "flood") {
        const std::string f = frame(std::string(65536, 'f'));
        int n = 0;
        timeval stv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
        while (n < 100000 && put(fd, f))
            ++n;
        // The server gave up on us: its echoes stalled, so it dropped the
        // connection, and our writes failed.
        ok = n < 100000;
    } else {
        say("failed: unknown knob " + knob);
        return 2;
    }
    ::close(fd);
    say(ok ? "ok" : "failed: " + knob);
    return ok ? 0 : 1;
}

// --- the streamer's end of the encoder channel ---

int connect_raw(const std::string &name)
{
    const std::string path = mirn::system_path("/tmp") + "/" + name + ".ipc";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string hex(const std::string &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

class streamer_peer {
public:
    explicit streamer_peer(int fd, const char *record) : m_fd(fd)
    {
        if (record)
            m_record.open(record, std::ios::app);
    }

    bool send(uint64_t tag, std::string payload)
    {
        mirn::packet_push_unsigned(payload, tag);
        std::lock_guard l(m_write);
        if (!put(m_fd, frame(payload))) {
            alive = false;
            return false;
        }
        return true;
    }
    bool keep_alive()
    {
        std::string p;
        mirn::packet_push_signed(p, ::getpid());
        return send(0, p);
    }

    void read_loop()
    {
        std::string m;
        while (alive && get_frame(m_fd, m)) {
            try {
                handle(m);
            } catch (...) {
                note("unreadable " + hex(m));
            }
        }
        alive = false;
    }

    std::atomic<bool> alive{true};

private:
    void note(const std::string &line)
    {
        std::lock_guard l(m_note);
        if (m_record.is_open())
            m_record << line << std::endl;
    }
    void handle(std::string m)
    {
        const uint64_t tag = mirn::packet_pop_unsigned(m, 8);
        note(std::to_string(tag) + " " + hex(m));
        if (tag == 10) {
            send(10, m);
        } else if (tag == 20) {
            alive = false;
        } else if (tag == 110) {
            const uint64_t id = mirn::packet_pop_unsigned(m, 8);
            std::string function;
            mirn_packet<std::string>::pop(m, function);
            if (function != "ok" && function != "fail" && function != "late")
                return;
            std::thread([this, id, function] {
                if (function == "late")
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                std::string reply;
                mirn_packet<std::string>::push(reply, std::string(function == "fail" ? "remote failed" : ""));
                mirn::packet_push_unsigned(reply, id);
                send(110, reply);
            }).detach();
        }
    }

    int m_fd;
    std::mutex m_write;
    std::mutex m_note;
    std::ofstream m_record;
};

// One of every event the encoder's transport raises, in table order.
void send_events(streamer_peer &p)
{
    auto one = [&](uint64_t tag, auto fill) {
        std::string m;
        fill(m);
        p.send(tag, m);
    };
    one(30, [](std::string &m) { mirn::packet_push_bool(m, true); });
    one(40, [](std::string &) {});
    one(41, [](std::string &m) { mirn::packet_push_signed(m, 7); });
    one(50, [](std::string &m) { mirn::packet_push_signed(m, 3); });
    one(60, [](std::string &m) { mirn_packet<std::string>::push(m, std::string("note")); });
    one(70, [](std::string &) {});
    one(80, [](std::string &m) {
        for (int v : {1, 2, 3, 4})
            mirn::packet_push_signed(m, v);
    });
    for (int type : {-1, 0, 1, 2})
        one(90, [type](std::string &m) { mirn::packet_push_signed(m, type); });
    one(10, [](std::string &m) { m = "RFB"; });
}

int run_streamer(const std::string &name)
{
    const char *k = std::getenv("IPC2_PEER_KNOB");
    const std::string knob = k ? k : "";
    if (knob == "exit")
        return 3;
    if (knob == "foreign") {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = connect_raw(name);
            ::_exit(fd >= 0 && dropped(fd) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    const int fd = connect_raw(name);
    if (fd < 0)
        return 1;
    streamer_peer peer(fd, std::getenv("IPC2_PEER_RECORD"));
    std::thread reader([&] { peer.read_loop(); });
    if (knob == "never") {
        reader.join();
        return 0;
    }
    if (knob.rfind("register_ms=", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(knob.c_str() + 12)));
    bool first = true;
    while (peer.alive && peer.keep_alive()) {
        if (first) {
            first = false;
            if (knob == "pause3") {
                std::string m;
                mirn::packet_push_signed(m, 3);
                peer.send(90, m);
            } else if (knob == "unknown_tag") {
                peer.send(99, std::string());
            } else if (knob == "close") {
                peer.send(20, std::string());
            } else if (knob == "kill") {
                ::raise(SIGKILL);
            } else if (knob == "events") {
                send_events(peer);
            } else if (knob == "log") {
                std::string m;
                mirn_packet<std::string>::push(m, std::string("stand-in: hello"));
                peer.send(1, m);
                peer.send(1, std::string("\x05", 1));
            }
        }
        for (int i = 0; i < 20 && peer.alive; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
    return 0;
}

// --- the plug-in's end of the encoder channel ---

// The stream runner's face: one line per callback.
class printed_runner : public kvsc::encoder_ifc::transport {
public:
    void send(const mirn::netbuf &b) override
    {
        const std::string bytes = b.to_string();
        say("send " + std::to_string(bytes.size()) + " " + hex(bytes.substr(0, 16)));
        std::lock_guard l(m);
        ++sends;
        cv.notify_all();
    }
    void close() override { say("close"); }
    void text_message(const std::string &t) override { say("text " + t); }
    void user_active(bool a) override { say(std::string("user_active ") + (a ? "1" : "0")); }
    void notify() override { say("notify"); }
    void black_screen_end(uint64_t v) override { say("black " + std::to_string(v)); }
    void desktop_driver_up(uint32_t id) override { say("driver " + std::to_string(id)); }
    void elevated() override { say("elevated"); }
    void region(int32_t x, int32_t y, int32_t w, int32_t h) override
    {
        say("region " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
            std::to_string(h));
    }
    void pause(int32_t t) override { say("pause " + std::to_string(t)); }

    std::mutex m;
    std::condition_variable cv;
    int sends = 0;
    bool closed = false;
};

// The encoder calls go out through the shared tables; what comes back is
// read through them onto the printed runner.
class plugin_end final : public kvsc::proxy::ifc, public mirn::ipc2::receiver {
public:
    bool admit_peer(pid_t pid) override
    {
        std::unique_lock l(m);
        // The connection may come before fork's answer reached us.
        cv.wait_for(l, std::chrono::seconds(5), [&] { return child != 0; });
        if (pid == child)
            return true;
        say("refused " + std::to_string(pid));
        return false;
    }
    void on_connected(const mirn::refc_obj<mirn::ipc2::transport> &t) override
    {
        std::lock_guard l(m);
        channel = t;
    }
    void on_received(mirn::netbuf &message) override
    {
        try {
            const uint64_t tag = kvsc::proxy::pop_tag(message);
            if (tag == kvsc::proxy::to_plugin::keep_alive) {
                const int64_t pid = mirn::packet_pop_signed(message, 8);
                std::lock_guard l(m);
                if (!registered && pid == child) {
                    registered = true;
                    say("registered " + std::to_string(pid));
                    cv.notify_all();
                }
            } else if (tag == kvsc::proxy::to_plugin::log_line) {
                std::string line;
                mirn_packet<std::string>::pop(message, line);
                say("+" + line);
            } else if (tag == kvsc::proxy::to_plugin::call_reply) {
                say("reply");
            } else if (tag == kvsc::proxy::to_plugin::close) {
                // The table's close ends the link after the runner's close.
                runner.close();
                std::lock_guard l(runner.m);
                runner.closed = true;
                runner.cv.notify_all();
            } else {
                kvsc::proxy::dispatch_to_transport(tag, message, runner, log);
            }
        } catch (const mirn::exception &e) {
            say("unreadable: " + e.description());
        } catch (...) {
            say("unreadable");
        }
    }
    void on_disconnected() override
    {
        say("disconnected");
        std::lock_guard l(m);
        gone = true;
        cv.notify_all();
    }
    mirn::executor executor() override { return mirn::scheduler_pool(); }

    void send(uint64_t tag, const mirn::netbuf &message) override
    {
        mirn::netbuf tagged = message;
        mirn::packet_push_unsigned(tagged, tag);
        mirn::refc_obj<mirn::ipc2::transport> t;
        {
            std::lock_guard l(m);
            t = channel;
        }
        if (!t || !t->send(tagged))
            say("failed: send " + std::to_string(tag));
    }
    void call_proxy_function(mirn::netbuf &) override {}

    template <class F> bool wait(F done)
    {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(20), done);
    }

    std::mutex m;
    std::condition_variable cv;
    pid_t child = 0;
    bool registered = false, gone = false;
    mirn::refc_obj<mirn::ipc2::transport> channel;
    printed_runner runner;
    mirn::fmt_dbg log{"ipc2_peer"};
};

int run_plugin_end(const std::string &name, const std::string &program)
{
    // This side's own log lines go to standard output, apart from the
    // relayed ones.
    mirn::errlog::set_log_filter([](const char *line, size_t n) {
        say("log " + std::string(line, n));
        return 0;
    });
    mirn::refc_obj<plugin_end> end(new plugin_end);
    mirn::ipc2::server s(mirn::refc_obj<mirn::ipc2::receiver>(end.raw()), name, false, true);
    if (!s.running()) {
        say("failed: listen");
        return 1;
    }
    say("listening");
    const pid_t pid = ::fork();
    if (pid < 0) {
        say("failed: fork");
        return 1;
    }
    if (pid == 0) {
        const char *argv[] = {program.c_str(), "-ipc", name.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    {
        std::lock_guard l(end->m);
        end->child = pid;
        end->cv.notify_all();
    }
    say("started " + std::to_string(pid));
    bool ok = end->wait([&] { return end->registered; });
    if (ok) {
        end->settings(kvsc::encoder_settings{});
        end->start();
        {
            std::unique_lock l(end->runner.m);
            ok = end->runner.cv.wait_for(l, std::chrono::seconds(20),
                                         [&] { return end->runner.sends > 0 || end->runner.closed; }) &&
                 end->runner.sends > 0;
        }
        if (!ok)
            say("failed: no protocol bytes");
        end->stop();
    } else {
        say("failed: no registration");
    }
    const bool gone = end->wait([&] { return end->gone; });
    if (!gone) {
        say("failed: the channel stayed open");
        ::kill(pid, SIGKILL);
    }
    // The streamer ends by itself once its link is dead; a bounded wait,
    // then it is killed.
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 200 && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        ::poll(nullptr, 0, 50);
    if (reaped == 0) {
        say("failed: the streamer did not end");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    say("exit " + std::to_string(code));
    return ok && gone && reaped == pid && code == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "-ipc") == 0)
        return run_streamer(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "plugin") == 0)
        return run_plugin_end(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "server") == 0)
        return run_server(argv[2], argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "client") == 0)
        return run_client(argv[2], argv[3], argc, argv);
    std::fprintf(stderr, "usage: ipc2_peer server NAME [--uid UID] | client NAME KNOB [--uid UID] | -ipc NAME | plugin NAME PROGRAM\n");
    return 2;
}
