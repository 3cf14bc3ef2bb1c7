#include "ipc.h"

#include "files.h"
#include "hex.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/thread.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mirn {

namespace {

constexpr uint32_t max_payload = 0x100000;
// Server: the time a connection has for its whole request, and again for
// its whole reply (a total, not a time per read).
std::atomic<int> g_server_timeout_ms{5000};
// Server: the time a new connection has for its first bytes. Every client
// of ours sends its request as soon as it is connected, so only a client
// that holds connections idle ever meets it.
std::atomic<int> g_first_bytes_ms{1000};
// Server: the time a handler that answers later has for its reply.
constexpr int reply_wait_ms = 60000;
// Server: connections one user other than root may hold open at once (the
// endpoint's own user too, when it is not root); more are closed at once.
constexpr size_t max_connections_per_uid = 8;
// Server: connections that users other than root and the endpoint's own
// share. Root and the endpoint's own user have their room beside it, so
// any number of other users never keeps them waiting.
constexpr size_t max_shared_connections = 48;
// Of those, the room only a user the endpoint reserves it for may take (the
// console user at a root service): the others together stop short of it,
// so no number of other accounts shuts that user out.
constexpr size_t reserved_shared_connections = max_connections_per_uid;
// Server: all connections at once; beyond it new ones wait in the backlog.
// Other users and the endpoint's own take at most 56 of them, so root
// always finds room.
constexpr size_t max_connections = 128;
// Client: the deadline of a whole call.
std::atomic<int> g_client_timeout_ms{30000};

using clock = std::chrono::steady_clock;

void set_timeouts(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_blocking(int fd, bool blocking)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

bool peer_uid(int fd, uid_t &uid)
{
    pid_t pid = 0;
    return ipc::peer_credentials(fd, pid, uid);
}

// One send or receive loop of a client call, bounded by the call's
// deadline rather than by a time per system call: a server that trickles
// one byte at a time runs into the same deadline as a silent one.
bool transfer_until(int fd, char *data, size_t length, bool sending, clock::time_point until)
{
    while (length > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        set_timeouts(fd, static_cast<int>(std::min<long long>(left, 1 << 30)));
        const ssize_t n = sending ? ::send(fd, data, length, MSG_NOSIGNAL) : ::recv(fd, data, length, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool write_frame_until(int fd, const std::string &payload, clock::time_point until)
{
    if (payload.size() > max_payload) {
        errno = EMSGSIZE;
        return false;
    }
    std::string frame(4, '\0');
    const uint32_t len = static_cast<uint32_t>(payload.size());
    std::memcpy(frame.data(), &len, 4);
    frame += payload;
    return transfer_until(fd, frame.data(), frame.size(), true, until);
}

bool read_frame_until(int fd, std::string &payload, clock::time_point until)
{
    char head[4];
    if (!transfer_until(fd, head, 4, false, until))
        return false;
    uint32_t len = 0;
    std::memcpy(&len, head, 4);
    if (len > max_payload) {
        errno = EMSGSIZE;
        return false;
    }
    payload.resize(len);
    return len == 0 || transfer_until(fd, payload.data(), len, false, until);
}

} // namespace

// --- replies given later ---

// Where the replies of handlers that answer later meet the server thread:
// a list it takes under the lock, and a pipe that wakes its poll.
struct ipc_reply_box {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::optional<std::string>>> done;
    int wake[2] = {-1, -1};

    ipc_reply_box()
    {
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            throw exception::system_error("pipe_server", "pipe");
    }
    ~ipc_reply_box()
    {
        ::close(wake[0]);
        ::close(wake[1]);
    }
    void post(uint64_t id, std::optional<std::string> reply)
    {
        std::lock_guard l(mutex);
        done.emplace_back(id, std::move(reply));
        // A full pipe has woken the server already.
        (void)!::write(wake[1], "r", 1);
    }
};

struct ipc_reply_slot {
    std::weak_ptr<ipc_reply_box> box;
    uint64_t id = 0;
    std::atomic<bool> given{false};

    ipc_reply_slot(std::weak_ptr<ipc_reply_box> b, uint64_t i) : box(std::move(b)), id(i) {}
    ~ipc_reply_slot() { give(std::nullopt); }
    void give(std::optional<std::string> reply)
    {
        if (given.exchange(true))
            return;
        if (const std::shared_ptr<ipc_reply_box> b = box.lock())
            b->post(id, std::move(reply));
    }
};

void ipc_reply::send(const std::string &reply) const
{
    if (m_slot)
        m_slot->give(reply);
}

void ipc_reply::refuse() const
{
    if (m_slot)
        m_slot->give(std::nullopt);
}

// --- frames ---

bool pipe_server_io::write_(int fd, const char *data, int length)
{
    while (length > 0) {
        const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<int>(n);
    }
    return true;
}

bool pipe_server_io::read_(int fd, char *data, int length)
{
    while (length > 0) {
        const ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<int>(n);
    }
    return true;
}

bool pipe_server_io::write_(int fd, const std::string &payload)
{
    if (payload.size() > max_payload) {
        errno = EMSGSIZE;
        return false;
    }
    const uint32_t len = static_cast<uint32_t>(payload.size());
    char head[4];
    std::memcpy(head, &len, 4);
    return write_(fd, head, 4) && write_(fd, payload.data(), static_cast<int>(len));
}

bool pipe_server_io::read_(int fd, std::string &payload)
{
    char head[4];
    if (!read_(fd, head, 4))
        return false;
    uint32_t len = 0;
    std::memcpy(&len, head, 4);
    if (len > max_payload) {
        errno = EMSGSIZE;
        return false;
    }
    payload.resize(len);
    return len == 0 || read_(fd, payload.data(), static_cast<int>(len));
}

// --- sockets ---

namespace ipc_priv {

bool valid_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

bool init_ipc_socket(std::string &path, const std::string &name, bool server, int &fd, bool owner_group_only,
                     bool in_home_dir, bool others_allowed)
{
    fd = -1;
    if (!valid_name(name)) {
        errno = EINVAL;
        return false;
    }
    path = (in_home_dir ? user_dir() : system_path("/tmp")) + "/" + name + ".ipc";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    fd = make_socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!server) {
        set_timeouts(fd, g_client_timeout_ms.load());
        int r;
        do
            r = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), addr_len);
        while (r != 0 && errno == EINTR);
        return r == 0;
    }
    set_blocking(fd, true);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // The socket is bound, listening and given its mode under a private
    // name first, then renamed over the public one (and over a stale file
    // of a server that died): a client never finds the name while connects
    // would still be refused or the mode not yet set.
    // The staging name is one nobody can guess and take first in the
    // shared folder.
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return false;
    const std::string tag = xstd::hexcode(reinterpret_cast<const char *>(random), sizeof random);
    const std::string staging = path.substr(0, path.size() - name.size() - 4) + "." + name + "." + tag + ".new";
    const bool staged = staging.size() < sizeof addr.sun_path;
    sockaddr_un bound = addr;
    socklen_t bound_len = addr_len;
    if (staged) {
        std::memset(bound.sun_path, 0, sizeof bound.sun_path);
        std::memcpy(bound.sun_path, staging.data(), staging.size());
        bound_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + staging.size() + 1);
        ::unlink(staging.c_str());
    } else {
        ::unlink(path.c_str());
    }
    const std::string &bound_path = staged ? staging : path;
    const mode_t mode = !others_allowed ? 0600 : owner_group_only ? 0660 : 0666;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&bound), bound_len) != 0)
        return false;
    if (::listen(fd, 20) != 0 || ::chmod(bound_path.c_str(), mode) != 0 ||
        (staged && ::rename(staging.c_str(), path.c_str()) != 0)) {
        const int e = errno;
        ::unlink(bound_path.c_str());
        errno = e;
        return false;
    }
    return true;
}

} // namespace ipc_priv

bool ipc::clear_squatted_endpoint(const std::string &name, uid_t owner)
{
    if (::geteuid() != 0 || !ipc_priv::valid_name(name))
        return false;
    const std::string path = system_path("/tmp") + "/" + name + ".ipc";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == owner || st.st_uid == 0)
        return false;
    if (::unlink(path.c_str()) != 0)
        return false;
    errlog("ipc").log(0, format("removed %1%, another user's (%2%) at the endpoint of user %3%", path,
                             static_cast<unsigned long long>(st.st_uid), static_cast<unsigned long long>(owner)));
    return true;
}

// --- the serving thread ---

// One thread serves every connection of an endpoint: it reads all pending
// requests side by side (non-blocking) and hands each one that is whole to
// the handler, one call after another. A reply may come at once or later
// (through the reply box); either way it is sent side by side with the
// others. A connection that has not sent its first bytes, its whole request
// or taken its whole reply within its deadline is closed, and the room of
// the connection table is shared out by uid (see accept_all), so a slow,
// idle or flooding client never holds up another's request.
class pipe_server : public thread {
public:
    pipe_server(int listen_fd, ipc *owner)
        : thread(false, "", 0), m_fd(listen_fd), m_owner(owner), m_box(std::make_shared<ipc_reply_box>())
    {
        if (pipe2(m_wake, O_CLOEXEC) != 0)
            throw exception::system_error("pipe_server", "pipe");
        detach(thread::normal);
    }
    ~pipe_server() override
    {
        const char x = 'X';
        while (::write(m_wake[1], &x, 1) < 0 && errno == EINTR) {
        }
        synchronize();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        ::close(m_fd);
    }

protected:
    void run() override
    {
        set_blocking(m_fd, false);
        std::vector<pollfd> polled;
        for (;;) {
            polled.assign({{m_wake[0], POLLIN, 0},
                           {m_conns.size() < max_connections ? m_fd : -1, POLLIN, 0},
                           {m_box->wake[0], POLLIN, 0}});
            // A connection waiting for its handler's reply has nothing to
            // move until then.
            for (const connection &c : m_conns)
                polled.push_back({c.awaiting ? -1 : c.fd, short(c.replying ? POLLOUT : POLLIN), 0});
            if (::poll(polled.data(), polled.size(), poll_timeout_ms()) < 0)
                continue;
            if (polled[0].revents)
                break;
            const size_t waiting = m_conns.size();
            for (size_t i = 0; i < waiting; ++i)
                if (polled[i + 3].revents)
                    progress(m_conns[i]);
            take_replies();
            expire();
            drop_finished();
            if (polled[1].revents)
                accept_all();
        }
        for (const connection &c : m_conns)
            ::close(c.fd);
        m_conns.clear();
        char b;
        (void)!::read(m_wake[0], &b, 1);
    }

private:
    struct connection {
        int fd;
        ipc_peer peer;
        uint64_t id;
        clock::time_point first_bytes_by;
        clock::time_point deadline;
        std::string buffer = std::string(4, '\0'); // the request frame as it comes, then the reply frame
        size_t done = 0;                             // bytes of buffer received or sent
        bool have_length = false;
        bool awaiting = false; // the request is with the handler
        bool replying = false;
        bool finished = false;
    };

    static clock::time_point after_ms(int ms) { return clock::now() + std::chrono::milliseconds(ms); }

    // When the connection's current step must be done.
    static clock::time_point due(const connection &c)
    {
        if (!c.awaiting && !c.replying && c.done == 0)
            return std::min(c.first_bytes_by, c.deadline);
        return c.deadline;
    }

    int poll_timeout_ms() const
    {
        if (m_conns.empty())
            return -1;
        clock::time_point first = due(m_conns.front());
        for (const connection &c : m_conns)
            first = std::min(first, due(c));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }

    // Root may use any free room; every other user holds at most
    // max_connections_per_uid, and users other than root and the
    // endpoint's own share max_shared_connections between them, the last
    // reserved_shared_connections of it kept for a reserved user.
    void accept_all()
    {
        for (;;) {
            if (m_conns.size() >= max_connections) {
                errlog("ipc").log(0, format("all %1% connections in use: new ones wait",
                                            static_cast<long long>(max_connections)));
                return;
            }
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0)
                return;
            ipc_peer peer;
            if (!ipc::peer_credentials(c, peer.pid, peer.uid) || !m_owner->peer_allowed(peer.uid)) {
                errlog("ipc").log(0, format("refused a client of uid %1%", static_cast<long long>(peer.uid)));
                ::close(c);
                continue;
            }
            const uid_t uid = peer.uid;
            if (uid != 0) {
                const auto open = std::count_if(m_conns.begin(), m_conns.end(),
                                                [uid](const connection &o) { return o.peer.uid == uid; });
                if (static_cast<size_t>(open) >= max_connections_per_uid) {
                    errlog("ipc").log(0, format("refused a connection of uid %1%: it has %2% open already",
                                                static_cast<long long>(uid), static_cast<long long>(open)));
                    ::close(c);
                    continue;
                }
                const uid_t own = geteuid();
                const auto shared = std::count_if(m_conns.begin(), m_conns.end(), [own](const connection &o) {
                    return o.peer.uid != 0 && o.peer.uid != own;
                });
                size_t room = max_shared_connections;
                if (uid != own && static_cast<size_t>(shared) + reserved_shared_connections >= room &&
                    !m_owner->peer_reserved(uid))
                    room -= reserved_shared_connections;
                if (uid != own && static_cast<size_t>(shared) >= room) {
                    errlog("ipc").log(0, format("refused a connection of uid %1%: the %2% connections of other "
                                                "users are in use",
                                                static_cast<long long>(uid), static_cast<long long>(shared)));
                    ::close(c);
                    continue;
                }
            }
            const int first_ms = std::min(g_first_bytes_ms.load(), g_server_timeout_ms.load());
            m_conns.push_back(connection{c, peer, ++m_last_id, after_ms(first_ms), after_ms(g_server_timeout_ms)});
        }
    }

    // Moves the connection on as far as its socket allows without waiting.
    void progress(connection &c)
    {
        if (c.awaiting || c.finished)
            return;
        if (!c.replying) {
            if (!receive(c))
                return;
            c.awaiting = true;
            c.deadline = after_ms(std::max(reply_wait_ms, g_server_timeout_ms.load()));
            if (!handle(c))
                c.finished = true;
            return;
        }
        send(c);
    }

    // Replies handed in since the last look: each goes out on its
    // connection, unless that has gone meanwhile.
    void take_replies()
    {
        char drain[64];
        while (::read(m_box->wake[0], drain, sizeof drain) > 0) {
        }
        std::vector<std::pair<uint64_t, std::optional<std::string>>> done;
        {
            std::lock_guard l(m_box->mutex);
            done.swap(m_box->done);
        }
        for (auto &[id, reply] : done) {
            const auto c = std::find_if(m_conns.begin(), m_conns.end(),
                                        [id = id](const connection &o) { return o.id == id; });
            if (c == m_conns.end() || !c->awaiting || c->finished)
                continue;
            c->awaiting = false;
            if (!reply || reply->size() > max_payload) {
                c->finished = true;
                continue;
            }
            const uint32_t len = static_cast<uint32_t>(reply->size());
            c->buffer.assign(reinterpret_cast<const char *>(&len), 4);
            c->buffer += *reply;
            c->done = 0;
            c->replying = true;
            c->deadline = after_ms(g_server_timeout_ms);
            send(*c);
        }
    }

    // True when the request is whole; a failed or over-long one finishes
    // the connection.
    static bool receive(connection &c)
    {
        for (;;) {
            const size_t need = c.buffer.size();
            if (c.done == need) {
                if (c.have_length)
                    return true;
                uint32_t len = 0;
                std::memcpy(&len, c.buffer.data(), 4);
                if (len > max_payload) {
                    c.finished = true;
                    return false;
                }
                c.have_length = true;
                c.buffer.resize(4 + size_t(len));
                continue;
            }
            if (!transfer(c, need - c.done, [](int fd, char *at, size_t n) { return ::recv(fd, at, n, 0); }))
                return false;
        }
    }

    // A client that did not wait for its reply is fine.
    static void send(connection &c)
    {
        while (c.done < c.buffer.size())
            if (!transfer(c, c.buffer.size() - c.done,
                          [](int fd, char *at, size_t n) { return ::send(fd, at, n, MSG_NOSIGNAL); }))
                return;
        c.finished = true;
    }

    // One receive or send of up to `want` bytes at c.done without waiting:
    // true when bytes moved; otherwise false, and the connection's end or an
    // error finishes it.
    template <class Io>
    static bool transfer(connection &c, size_t want, Io io)
    {
        for (;;) {
            const ssize_t n = io(c.fd, c.buffer.data() + c.done, want);
            if (n > 0) {
                c.done += static_cast<size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                c.finished = true;
            return false;
        }
    }

    // Hands the whole request to the handler; false when it threw.
    bool handle(const connection &c)
    {
        const std::string request = c.buffer.substr(4);
        try {
            m_owner->commandReceivedLater(c.peer, c.fd, request,
                                          ipc_reply(std::make_shared<ipc_reply_slot>(m_box, c.id)));
            return true;
        } catch (const exception &e) {
            errlog("ipc").log(0, "Exception thrown: " + e.description());
        } catch (const std::exception &e) {
            errlog("ipc").log(0, std::string("Exception thrown: ") + e.what());
        } catch (...) {
            errlog("ipc").log(0, "Exception thrown: unknown");
        }
        return false;
    }

    // A connection past its deadline gets one last look (its bytes may have
    // come while a handler ran), then is closed unless that look took it
    // to a step with a later deadline.
    void expire()
    {
        const clock::time_point now = clock::now();
        for (connection &c : m_conns) {
            if (c.finished || due(c) > now)
                continue;
            const bool was_awaiting = c.awaiting;
            const bool was_silent = !c.awaiting && !c.replying && c.done == 0;
            progress(c);
            if (c.finished || due(c) > now)
                continue;
            const long long uid = static_cast<long long>(c.peer.uid);
            if (was_awaiting)
                errlog("ipc").log(0, format("closed a connection of uid %1%: no reply came within %2% ms", uid,
                                            static_cast<long long>(std::max(reply_wait_ms, g_server_timeout_ms.load()))));
            else if (was_silent && c.first_bytes_by <= c.deadline)
                errlog("ipc").log(0, format("closed a connection of uid %1%: it sent nothing within %2% ms", uid,
                                            static_cast<long long>(std::min(g_first_bytes_ms.load(),
                                                                            g_server_timeout_ms.load()))));
            else
                errlog("ipc").log(0, format("closed a connection of uid %1%: its %2% was not whole within %3% ms",
                                            uid, c.replying ? "reply" : "request",
                                            static_cast<long long>(g_server_timeout_ms.load())));
            c.finished = true;
        }
    }

    void drop_finished()
    {
        for (const connection &c : m_conns)
            if (c.finished)
                ::close(c.fd);
        m_conns.erase(std::remove_if(m_conns.begin(), m_conns.end(), [](const connection &c) { return c.finished; }),
                      m_conns.end());
    }

    int m_fd;
    ipc *m_owner;
    int m_wake[2] = {-1, -1};
    std::shared_ptr<ipc_reply_box> m_box;
    std::vector<connection> m_conns;
    uint64_t m_last_id = 0;
};

// --- the endpoint ---

ipc::ipc(const std::string &name, bool throw_on_error, bool owner_group_only)
{
    m_allowed = {0, geteuid()};
    open_socket(static_cast<flags_t>((throw_on_error ? 2u : 0u) | (owner_group_only ? 1u : 0u)), name);
}

ipc::ipc(flags_t flags, const std::string &name)
{
    m_allowed = {0, geteuid()};
    m_any_local_user = (flags & any_local_user) != 0;
    open_socket(flags, name);
}

ipc::ipc(flags_t flags, const std::string &name, const std::set<uid_t> &allowed_peers)
{
    m_allowed = allowed_peers;
    m_allowed.insert(0);
    m_allowed.insert(geteuid());
    m_any_local_user = (flags & any_local_user) != 0;
    open_socket(flags, name);
}

void ipc::open_socket(flags_t flags, const std::string &name)
{
    int fd = -1;
    const bool others = m_any_local_user || m_allowed.size() > (geteuid() == 0 ? 1u : 2u);
    if (!ipc_priv::init_ipc_socket(m_path, name, true, fd, (flags & owner_group_only) != 0,
                                   (flags & in_home_dir) != 0, others)) {
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        if (flags & throw_on_error)
            throw exception::system_error("ipc", "socket");
        return;
    }
    m_fd = fd;
}

void ipc::start_serving()
{
    if (m_fd < 0 || m_server)
        return;
    m_server = new pipe_server(m_fd, this);
    m_fd = -1;
}

void ipc::stop_and_delete::operator()(ipc *endpoint) const
{
    endpoint->stop_ipc();
    delete endpoint;
}

ipc::~ipc()
{
    stop_ipc();
}

bool ipc::peer_allowed(uid_t uid) const
{
    return m_any_local_user || m_allowed.count(uid) > 0;
}

bool ipc::peer_reserved(uid_t) const
{
    return false;
}

bool ipc::peer_credentials(int socket, pid_t &pid, uid_t &uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    pid = cred.pid;
    uid = cred.uid;
    return true;
}

std::string ipc::commandReceivedFrom(int, const std::string &request)
{
    return commandReceived(request);
}

void ipc::commandReceivedLater(const ipc_peer &, int socket, const std::string &request, ipc_reply reply)
{
    reply.send(commandReceivedFrom(socket, request));
}

void ipc::stop_ipc()
{
    pipe_server *s = m_server;
    if (!s && m_fd < 0)
        return;
    m_server = nullptr;
    delete s;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    try {
        delete_file(m_path);
    } catch (...) {
    }
}

void ipc::set_io_timeouts_ms(int server_ms, int client_ms)
{
    g_server_timeout_ms = server_ms;
    g_client_timeout_ms = client_ms;
}

void ipc::set_first_bytes_timeout_ms(int ms)
{
    g_first_bytes_ms = ms;
}

bool ipc::sendCommandEx(const std::string &name, const std::string &request, flags_t flags, std::string *reply,
                        long expected_server_uid)
{
    const clock::time_point until = clock::now() + std::chrono::milliseconds(g_client_timeout_ms.load());
    std::string path;
    int fd = -1;
    bool ok = ipc_priv::init_ipc_socket(path, name, false, fd, false, (flags & in_home_dir) != 0);
    if (ok) {
        uid_t server = 0;
        ok = peer_uid(fd, server) &&
             (server == 0 || ((flags & server_root_only) == 0 &&
                              (server == geteuid() || (expected_server_uid >= 0 &&
                                                       server == static_cast<uid_t>(expected_server_uid)))));
        if (!ok)
            errno = EPERM;
    }
    if (ok)
        ok = write_frame_until(fd, request, until) && (!reply || read_frame_until(fd, *reply, until));
    const int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok)
        ok = false;
    else
        errno = saved;
    if (!ok)
        errlog("sendCommandEx").log(0, format("%1%", system_error_string()));
    return ok;
}

bool ipc::sendCommand(const std::string &name, const std::string &request, std::string *reply)
{
    return sendCommandEx(name, request, none, reply);
}

} // namespace mirn
