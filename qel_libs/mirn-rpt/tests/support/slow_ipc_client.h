#pragma once
// A hostile local client of an IPC endpoint, for end-to-end tests of the
// root endpoints: a child process running as another uid that either holds
// idle connections open or sends a 1000-byte request one byte at a time.
// The constructor returns once the child has connected (and, dripping, sent
// its first byte); the child is killed and reaped when the object goes, and
// never outlives the test by more than a minute.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace mirn_test {

class slow_ipc_client {
public:
    enum kind { idle, drip };

    // idle: `n` connections that send nothing; drip: one byte every `n` ms.
    slow_ipc_client(const std::string &socket_path, uid_t uid, kind k, long n)
    {
        if (::pipe2(m_status, O_CLOEXEC) != 0)
            return;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        m_pid = ::fork();
        if (m_pid == 0)
            run(a, uid, k, n); // never returns
        ::close(m_status[1]);
        m_ready = next() == 'r';
    }
    ~slow_ipc_client()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_status[0]);
    }
    slow_ipc_client(const slow_ipc_client &) = delete;
    slow_ipc_client &operator=(const slow_ipc_client &) = delete;

    bool ready() const { return m_ready; }
    // Dripping: whether the server closed the connection before all 1000
    // bytes were sent, waiting at most `timeout_ms` for the child to say.
    bool cut(int timeout_ms) { return next(timeout_ms) == 'c'; }
    // Whether the child is still connected and sending.
    bool sending()
    {
        pollfd p{m_status[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    // The child's next word: 'r' ready, 'c' cut off, 'w' whole request sent,
    // 'f' failed; 0 at the time-out or the end of the pipe.
    char next(int timeout_ms = 20000)
    {
        pollfd p{m_status[0], POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, timeout_ms) != 1 || ::read(m_status[0], &c, 1) != 1)
            return 0;
        return c;
    }

    // Only calls that are safe in the child of a threaded process.
    [[noreturn]] void run(const sockaddr_un &a, uid_t uid, kind k, long n)
    {
        ::close(m_status[0]);
        const int out = m_status[1];
        auto say = [out](char c) { (void)!::write(out, &c, 1); };
        ::alarm(60);
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            say('f');
            ::_exit(1);
        }
        auto connected = [&a]() {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0)
                return fd;
            return -1;
        };
        if (k == idle) {
            for (long i = 0; i < n; ++i)
                if (connected() < 0) {
                    say('f');
                    ::_exit(1);
                }
            say('r');
            for (;;)
                ::pause();
        }
        const int fd = connected();
        const uint32_t length = 1000;
        if (fd < 0 || ::write(fd, &length, 4) != 4) {
            say('f');
            ::_exit(1);
        }
        uint32_t sent = 0;
        for (; sent < length; ++sent) {
            if (::send(fd, "d", 1, MSG_NOSIGNAL) != 1)
                break;
            if (sent == 0)
                say('r');
            // A closed connection reads as its end.
            pollfd p{fd, POLLIN, 0};
            char b;
            if (::poll(&p, 1, int(n)) > 0 && ::read(fd, &b, 1) <= 0)
                break;
        }
        say(sent < length ? 'c' : 'w');
        ::_exit(0);
    }

    pid_t m_pid = -1;
    int m_status[2] = {-1, -1};
    bool m_ready = false;
};

} // namespace mirn_test
