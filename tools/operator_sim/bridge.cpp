// The local sockets that let other programs play the desk's plug-ins: frames
// to and from each plug-in's channel and the main stream, one writer thread
// per connected peer.
#include "bridge.h"

#include <mirn-rpt/core/packet.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace operator_sim {
namespace {

// What a peer may send in one frame; the screen goes the other way.
constexpr uint32_t k_max_in = 16u << 20;

// Chat binds its channel itself on both ends instead of negotiating one.
constexpr int k_chat_channel = 2;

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

int listen_on(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0)
        return -1;
    ::unlink(path.c_str());
    const mode_t old = ::umask(077);
    const bool bound = ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(l, 1) == 0;
    ::umask(old);
    if (!bound) {
        const int e = errno;
        ::close(l);
        errno = e;
        return -1;
    }
    return l;
}

// The target name of a "fwd_cmd " command: the last string of its packet.
std::string fwd_target(const std::string &bytes)
{
    try {
        mirn::netbuf b = mirn::netbuf::from_string(bytes.substr(8));
        std::string target;
        mirn_packet<std::string>::pop(b, target);
        return target;
    } catch (const std::exception &) {
        return std::string();
    }
}

// sysinfo's main-stream traffic: its text command ("remote_info : ...",
// "remote_inf_...") and its legacy packets, which end in "remote_info".
bool sysinfo_message(const std::string &bytes)
{
    if (bytes.compare(0, 11, "remote_info") == 0 || bytes.compare(0, 11, "remote_inf_") == 0)
        return true;
    try {
        mirn::netbuf b = mirn::netbuf::from_string(bytes);
        std::string last;
        mirn_packet<std::string>::pop(b, last);
        return last == "remote_info";
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

struct bridge::endpoint {
    std::string name, path;
    const bridge::hooks *h = nullptr;
    size_t max_pending = 0;
    int listen_fd = -1;
    std::thread acceptor;

    std::mutex m;
    std::condition_variable cv;
    int fd = -1;                     // the connected peer, -1 while none
    bool writer_stop = false;        // the connected peer is leaving
    bool stopping = false;           // the bridge is going away
    std::deque<std::string> pending; // frames held or not yet written, oldest first
    size_t pending_bytes = 0;
    bool overflowed = false;

    void say(const std::string &event, const std::string &members)
    {
        h->io.say(event, members + ",\"name\":" + h->io.json_text(name));
    }
    void state(const char *s) { say("bridge", std::string("\"state\":\"") + s + "\""); }
    void error(const std::string &text) { say("bridge_error", "\"text\":" + h->io.json_text(text)); }

    // Queued for the writer, or held for the next peer; never blocks.
    void push(char kind, const std::string &bytes)
    {
        std::string f = frame(kind, bytes);
        std::lock_guard<std::mutex> l(m);
        if (pending_bytes + f.size() > max_pending) {
            if (!overflowed)
                state("overflow");
            overflowed = true;
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
            return;
        }
        pending_bytes += f.size();
        pending.push_back(std::move(f));
        cv.notify_all();
    }

    // Writes the queue to one peer, outside the lock, until it leaves.
    void write_loop(int peer)
    {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return writer_stop || !pending.empty(); });
            if (writer_stop)
                return;
            std::string f = std::move(pending.front());
            pending.pop_front();
            pending_bytes -= f.size();
            l.unlock();
            const bool ok = write_all(peer, f.data(), f.size());
            l.lock();
            if (!ok) {
                ::shutdown(peer, SHUT_RDWR);
                return;
            }
        }
    }

    // What one peer sends, until it leaves.
    void read_loop(int peer)
    {
        for (;;) {
            char head[5];
            if (!read_all(peer, head, 5))
                return;
            uint32_t n;
            std::memcpy(&n, head + 1, 4);
            n = ntohl(n);
            if (n > k_max_in) {
                error("frame of " + std::to_string(n) + " bytes");
                return;
            }
            std::string bytes(n, '\0');
            if (!read_all(peer, bytes.data(), n))
                return;
            if (head[0] == 'C') {
                const int channel = name == "chat" ? k_chat_channel : h->linked(name);
                if (channel)
                    h->io.send(channel, bytes);
                else
                    error(name + " is not linked");
            } else if (head[0] == 'R') {
                h->io.send(-1, bytes);
            } else if (head[0] == 'X') {
                h->command("down " + name);
            } else {
                error(std::string("unknown kind ") + head[0]);
                return;
            }
        }
    }

    void serve(int peer)
    {
        {
            std::lock_guard<std::mutex> l(m);
            if (stopping) {
                ::close(peer);
                return;
            }
            fd = peer;
            writer_stop = false;
            overflowed = false;
        }
        std::thread writer([this, peer] { write_loop(peer); });
        state("connected");
        read_loop(peer);
        {
            std::lock_guard<std::mutex> l(m);
            ::shutdown(peer, SHUT_RDWR);
            fd = -1;
            writer_stop = true;
            // What was queued for this peer went with it; later frames are
            // held for the next one.
            pending.clear();
            pending_bytes = 0;
            cv.notify_all();
        }
        writer.join();
        ::close(peer);
        state("closed");
    }

    void accept_loop()
    {
        for (;;) {
            const int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                (cred.uid != ::getuid() && cred.uid != 0)) {
                state("refused");
                ::close(peer);
                continue;
            }
            serve(peer);
        }
    }
};

bridge::bridge(const std::map<std::string, std::string> &sockets, hooks h, size_t max_pending)
    : m_hooks(std::move(h)), m_max_pending(max_pending)
{
    for (const auto &[name, path] : sockets) {
        auto e = std::make_unique<endpoint>();
        e->name = name;
        e->path = path;
        e->h = &m_hooks;
        e->max_pending = m_max_pending;
        e->listen_fd = listen_on(path);
        if (e->listen_fd < 0) {
            e->error("cannot listen on " + path + ": " + std::strerror(errno));
            continue;
        }
        e->state("listening");
        endpoint *raw = e.get();
        e->acceptor = std::thread([raw] { raw->accept_loop(); });
        m_endpoints[name] = std::move(e);
    }
}

bridge::~bridge()
{
    for (auto &[name, e] : m_endpoints) {
        {
            std::lock_guard<std::mutex> l(e->m);
            e->stopping = true;
            if (e->fd >= 0)
                ::shutdown(e->fd, SHUT_RDWR);
        }
        // Wakes the accept call.
        ::shutdown(e->listen_fd, SHUT_RDWR);
        e->acceptor.join();
        ::close(e->listen_fd);
        ::unlink(e->path.c_str());
    }
}

bridge::endpoint *bridge::for_channel(int channel)
{
    for (auto &[name, e] : m_endpoints) {
        const int own = name == "chat" ? k_chat_channel : m_hooks.linked(name);
        if (own && own == channel)
            return e.get();
    }
    return nullptr;
}

bool bridge::received(int channel, const std::string &bytes)
{
    if (m_endpoints.empty())
        return false;
    if (channel == -1) {
        endpoint *to = nullptr;
        if (bytes.compare(0, 8, "fwd_cmd ") == 0) {
            auto it = m_endpoints.find(fwd_target(bytes));
            if (it != m_endpoints.end())
                to = it->second.get();
        }
        if (!to && sysinfo_message(bytes)) {
            auto it = m_endpoints.find("sysinfo");
            if (it != m_endpoints.end())
                to = it->second.get();
        }
        if (!to && (bytes.compare(0, 8, "fwd_cmd ") == 0 || plugin_word(bytes))) {
            auto it = m_endpoints.find("desktop");
            if (it != m_endpoints.end())
                to = it->second.get();
        }
        if (to)
            to->push('R', bytes);
        return false;
    }
    endpoint *to = for_channel(channel);
    if (!to)
        return false;
    to->push('C', bytes);
    return true;
}

std::map<std::string, std::string> bridge_sockets(const std::map<std::string, std::string> &args)
{
    std::map<std::string, std::string> out;
    if (auto it = args.find("bridge"); it != args.end())
        out["desktop"] = it->second;
    if (auto it = args.find("bridge-plugin"); it != args.end()) {
        std::istringstream in(it->second);
        for (std::string item; std::getline(in, item, ',');) {
            const size_t colon = item.find(':');
            if (colon != std::string::npos && colon > 0)
                out[item.substr(0, colon)] = item.substr(colon + 1);
        }
    }
    return out;
}

namespace {
bridge *g_bridge = nullptr;
}

void bridge_setup(const std::map<std::string, std::string> &args, peer_io io)
{
    const std::map<std::string, std::string> sockets = bridge_sockets(args);
    if (sockets.empty())
        return;
    // Lives as long as the program, which ends with _exit.
    g_bridge = new bridge(sockets, bridge::hooks{std::move(io), plugin_peer_linked, [](const std::string &line) {
                                                     plugin_peer_command(line);
                                                 }});
}

bool bridge_received(int channel, const std::string &bytes)
{
    return g_bridge && g_bridge->received(channel, bytes);
}

} // namespace operator_sim
