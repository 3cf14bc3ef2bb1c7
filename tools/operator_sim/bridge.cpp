// The local socket that lets another program play the desk's desktop
// plug-in: frames to and from the linked "desktop" channel and the main
// stream.
#include "bridge.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace operator_sim {
namespace {

// What the peer may send in one frame; the screen goes the other way.
constexpr uint32_t k_max_in = 16u << 20;
constexpr size_t k_max_held = 64u << 20;

// The plug-in's words that travel as plain main-stream texts while its
// channel is not ready (see the desktop plug-in's session).
bool plugin_word(const std::string &text)
{
    for (const char *w : {"display_desktop", "show_desktop", "restart_streaming", "desk_connection_closed_0",
                          "desk_connection_closed_1", "remote_stream_play", "remote_stream_pause",
                          "module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2"})
        if (text == w)
            return true;
    return false;
}

struct bridge_state {
    std::mutex m;
    peer_io io;
    std::atomic<bool> on{false};
    int fd = -1;
    std::string held; // frames waiting for a peer
    bool overflowed = false;
};

bridge_state &bs()
{
    static bridge_state *s = new bridge_state;
    return *s;
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, char *p, size_t n)
{
    while (n) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

std::string frame(char kind, const std::string &bytes)
{
    std::string out(5, '\0');
    out[0] = kind;
    const uint32_t n = htonl(uint32_t(bytes.size()));
    std::memcpy(&out[1], &n, 4);
    return out + bytes;
}

// To the peer, or held for it.
void to_peer(char kind, const std::string &bytes)
{
    bridge_state &s = bs();
    std::lock_guard<std::mutex> l(s.m);
    if (s.fd >= 0) {
        const std::string f = frame(kind, bytes);
        if (!write_all(s.fd, f.data(), f.size()))
            ::shutdown(s.fd, SHUT_RDWR);
        return;
    }
    if (s.held.size() + bytes.size() + 5 > k_max_held) {
        if (!s.overflowed)
            s.io.say("bridge", "\"state\":\"overflow\"");
        s.overflowed = true;
        return;
    }
    s.held += frame(kind, bytes);
}

// One peer's frames until it leaves.
void serve(int fd)
{
    bridge_state &s = bs();
    {
        std::lock_guard<std::mutex> l(s.m);
        if (!s.held.empty() && !write_all(fd, s.held.data(), s.held.size())) {
            ::close(fd);
            return;
        }
        s.held.clear();
        s.fd = fd;
    }
    s.io.say("bridge", "\"state\":\"connected\"");
    for (;;) {
        char head[5];
        if (!read_all(fd, head, 5))
            break;
        uint32_t n;
        std::memcpy(&n, head + 1, 4);
        n = ntohl(n);
        if (n > k_max_in) {
            s.io.say("bridge_error", "\"text\":" + s.io.json_text("frame of " + std::to_string(n) + " bytes"));
            break;
        }
        std::string bytes(n, '\0');
        if (!read_all(fd, bytes.data(), n))
            break;
        if (head[0] == 'C') {
            const int channel = plugin_peer_linked("desktop");
            if (channel)
                s.io.send(channel, bytes);
            else
                s.io.say("bridge_error", "\"text\":\"desktop is not linked\"");
        } else if (head[0] == 'R') {
            s.io.send(-1, bytes);
        } else if (head[0] == 'X') {
            plugin_peer_command("down desktop");
        } else {
            s.io.say("bridge_error", "\"text\":" + s.io.json_text(std::string("unknown kind ") + head[0]));
            break;
        }
    }
    {
        std::lock_guard<std::mutex> l(s.m);
        s.fd = -1;
    }
    ::close(fd);
    s.io.say("bridge", "\"state\":\"closed\"");
}

int listen_on(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0)
        return -1;
    ::unlink(path.c_str());
    const mode_t old = ::umask(077);
    const bool bound = ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(l, 1) == 0;
    ::umask(old);
    if (!bound) {
        ::close(l);
        return -1;
    }
    return l;
}

} // namespace

void bridge_setup(const std::map<std::string, std::string> &args, peer_io io)
{
    auto it = args.find("bridge");
    if (it == args.end())
        return;
    bridge_state &s = bs();
    s.io = std::move(io);
    const int l = listen_on(it->second);
    if (l < 0) {
        s.io.say("bridge_error", "\"text\":" + s.io.json_text("cannot listen on " + it->second + ": " +
                                                              std::strerror(errno)));
        return;
    }
    s.on = true;
    s.io.say("bridge", "\"state\":\"listening\"");
    std::thread([l] {
        for (;;) {
            const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                (cred.uid != ::getuid() && cred.uid != 0)) {
                bs().io.say("bridge", "\"state\":\"refused\"");
                ::close(fd);
                continue;
            }
            serve(fd);
        }
    }).detach();
}

bool bridge_received(int channel, const std::string &bytes)
{
    bridge_state &s = bs();
    if (!s.on)
        return false;
    if (channel == -1) {
        if (bytes.compare(0, 8, "fwd_cmd ") == 0 || plugin_word(bytes))
            to_peer('R', bytes);
        return false;
    }
    if (channel != plugin_peer_linked("desktop"))
        return false;
    to_peer('C', bytes);
    return true;
}

} // namespace operator_sim
