// The listening side: the accept thread of one endpoint, and the client's
// connect.
#include "connection.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/data/ipc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mirn::ipc2 {

namespace {

constexpr int backoff_ms = 100;

std::string error_text(int e)
{
    return std::to_string(e) + ", " + safe_strerror(e);
}

} // namespace

// Frees itself when its loop ends: on the wake byte, or on an error that
// makes listening pointless.
class ipc2_pipe_server : public mirn::thread {
public:
    ipc2_pipe_server(int listen_fd, int wake_fd, const std::string &path, const refc_obj<receiver> &r)
        : mirn::thread(true, "", 0), m_fd(listen_fd), m_wake(wake_fd), m_path(path), m_receiver(r)
    {
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) {
            m_dev = st.st_dev;
            m_ino = st.st_ino;
        }
    }
    ~ipc2_pipe_server() override
    {
        ::close(m_wake);
        ::close(m_fd);
        // A later server may have taken the name over by now: remove only
        // the file this one made.
        struct stat st{};
        if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
            ::unlink(m_path.c_str());
    }

protected:
    void run() override
    {
        const fmt_dbg log("ipc2_pipe_server");
        set_blocking(m_fd, false);
        int wait_ms = -1;
        for (;;) {
            pollfd p[2] = {{m_wake, POLLIN, 0}, {m_fd, POLLIN, 0}};
            // While backing off, only the wake channel is watched.
            const int r = ::poll(p, wait_ms < 0 ? 2 : 1, wait_ms);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                log.fmt_verbose("poll failed: %1%", error_text(errno));
                return;
            }
            if (p[0].revents)
                return;
            wait_ms = -1;
            if (r == 0)
                continue;
            // A socket in error or shut down stays so: polling it again would
            // spin for ever.
            if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                log.fmt_verbose("listening socket failed (events %1%), not accepting any more",
                                static_cast<int>(p[1].revents));
                return;
            }
            if (!(p[1].revents & POLLIN))
                continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                const int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
                    continue;
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    log.fmt_verbose("accept failed: %1%, retrying", error_text(e));
                    wait_ms = backoff_ms;
                    continue;
                }
                log.fmt_verbose("accept failed: %1%", error_text(e));
                return;
            }
            admit(c);
        }
    }

private:
    void admit(int c)
    {
        pid_t pid = -1;
        uid_t uid = 0;
        if (!peer_credentials(c, pid, uid) || !uid_admitted(uid, -1)) {
            fmt_dbg("ipc2_pipe_server").fmt_verbose("refused a client of uid %1% pid %2%",
                                                    static_cast<long long>(uid), static_cast<long long>(pid));
            ::close(c);
            return;
        }
        bool wanted = false;
        try {
            wanted = m_receiver->admit_peer(pid);
        } catch (...) {
        }
        if (!wanted) {
            fmt_dbg("ipc2_pipe_server").fmt_verbose("closed an unexpected client pid %1%", static_cast<long long>(pid));
            ::close(c);
            return;
        }
        set_blocking(c, true);
        set_channel_timeouts(c);
        connection::attach(refc_obj<connection>(new connection(c)), m_receiver);
    }

    int m_fd;
    int m_wake;
    std::string m_path;
    refc_obj<receiver> m_receiver;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

server::server(const refc_obj<receiver> &r, const std::string &name, bool throw_on_error, bool)
{
    int fd = -1;
    std::string path;
    if (!ipc_priv::init_ipc_socket(path, name, true, fd, false, false, false)) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        errno = e;
        if (throw_on_error)
            throw exception::system_error("ipc2", "socket");
        return;
    }
    int wake[2];
    // A socket pair rather than a pipe: writing to it after the thread has
    // gone raises no SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wake) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = e;
        throw exception::system_error("ipc2_pipe_server", "pipe");
    }
    auto *t = new ipc2_pipe_server(fd, wake[0], path, r);
    try {
        t->detach(mirn::thread::normal);
    } catch (...) {
        ::close(wake[1]);
        delete t;
        throw;
    }
    m_wake = wake[1];
    m_path = path;
}

server::~server()
{
    if (m_wake < 0)
        return;
    const char x = 'X';
    while (::send(m_wake, &x, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(m_wake);
}

refc_obj<transport> connect(const refc_obj<receiver> &r, const std::string &name, unsigned flags,
                            long expected_server_uid)
{
    int fd = -1;
    std::string path;
    bool ok = ipc_priv::init_ipc_socket(path, name, false, fd, (flags & restricted) != 0, (flags & in_home_dir) != 0);
    if (ok) {
        pid_t pid = -1;
        uid_t uid = 0;
        if (!peer_credentials(fd, pid, uid) || !uid_admitted(uid, expected_server_uid)) {
            // Closed at once: a stranger's server never sees our messages.
            ::close(fd);
            fd = -1;
            errno = EPERM;
            ok = false;
        }
    }
    if (!ok) {
        const int e = errno;
        fmt_dbg("ipcv2::connection").fmt_verbose("failed with error %1%", error_text(e));
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        errno = e;
        if (flags & throw_on_failure)
            throw exception::system_error("connect", "socket");
    } else {
        set_channel_timeouts(fd);
    }
    refc_obj<connection> c(new connection(fd));
    if (r && !ok) {
        // The receiver learns of the failure the usual way: connected, then
        // at once disconnected, without a reading task on a dead socket.
        try {
            r->on_connected(refc_obj<transport>(c.raw()));
        } catch (...) {
        }
        try {
            r->on_disconnected();
        } catch (...) {
        }
    } else {
        connection::attach(c, r);
    }
    return refc_obj<transport>(c.raw());
}

} // namespace mirn::ipc2
