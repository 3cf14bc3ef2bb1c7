#include "ipc.h"

#include "files.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/thread.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mirn {

namespace {

constexpr uint32_t max_payload = 0x100000;
std::atomic<int> g_server_timeout_ms{5000};
std::atomic<int> g_client_timeout_ms{30000};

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
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    return true;
}

} // namespace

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
    const std::string staging = path.substr(0, path.size() - name.size() - 4) + "." + name + "." +
                                std::to_string(::getpid()) + ".new";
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

// --- the accept thread ---

class pipe_server : public thread {
public:
    pipe_server(int listen_fd, ipc *owner) : thread(false, "", 0), m_fd(listen_fd), m_owner(owner)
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
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0)
                continue;
            if (p[1].revents)
                break;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            serve(c);
            ::close(c);
        }
        char b;
        (void)!::read(m_wake[0], &b, 1);
    }

private:
    void serve(int c)
    {
        set_blocking(c, true);
        set_timeouts(c, g_server_timeout_ms.load());
        uid_t uid = 0;
        if (!peer_uid(c, uid) || !m_owner->peer_allowed(uid)) {
            errlog("ipc").log(0, format("refused a client of uid %1%", static_cast<long long>(uid)));
            return;
        }
        std::string request;
        if (!pipe_server_io::read_(c, request))
            return;
        std::string reply;
        try {
            reply = m_owner->commandReceivedFrom(c, request);
        } catch (const exception &e) {
            errlog("ipc").log(0, "Exception thrown: " + e.description());
            return;
        } catch (const std::exception &e) {
            errlog("ipc").log(0, std::string("Exception thrown: ") + e.what());
            return;
        } catch (...) {
            errlog("ipc").log(0, "Exception thrown: unknown");
            return;
        }
        pipe_server_io::write_(c, reply); // a client that did not wait is fine
    }

    int m_fd;
    ipc *m_owner;
    int m_wake[2] = {-1, -1};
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

bool ipc::sendCommandEx(const std::string &name, const std::string &request, flags_t flags, std::string *reply,
                        long expected_server_uid)
{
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
        ok = pipe_server_io::write_(fd, request) && (!reply || pipe_server_io::read_(fd, *reply));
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
