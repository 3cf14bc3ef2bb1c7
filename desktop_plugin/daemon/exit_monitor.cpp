/*
 * Waits for processes to end by polling their pidfds on one thread and completes the futures
 * handed out for them. watch() files a handle under its pid and wakes the thread through a pipe;
 * loop() then rebuilds its poll list from the shared map. The mutex guards that map and the stop
 * flag, and it is released before polling and before futures are completed. open_requester
 * supplies a handle that has been checked against a user id.
 */
#include "exit_monitor.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace daemon_impl {

exit_monitor &exit_monitor::get()
{
    // Lives until the process exits: futures may complete up to its end.
    static exit_monitor *the = new exit_monitor;
    return *the;
}

exit_monitor::exit_monitor()
{
    // Non-blocking matters at both ends: loop() drains the pipe until a read fails, and wake()
    // must not hang on a full pipe.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw mirn::exception::system_error("bsd_kqueue", "pipe");
    // The thread starts last because loop() uses the pipe at once.
    m_thread = std::thread([this] { loop(); });
}

exit_monitor::~exit_monitor()
{
    {
        std::lock_guard l(m_mutex);
        m_stop = true;
    }
    wake();
    // After the join no loop runs, so the entries left over are closed and failed without the
    // lock.
    m_thread.join();
    for (auto &[pid, e] : m_entries) {
        ::close(e.fd);
        for (const mirn::fut<int> &f : e.done) {
            try {
                f.set_exception(mirn::exception("monitor stopped"));
            } catch (const mirn::exception &) {
            }
        }
    }
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void exit_monitor::wake()
{
    const char x = 'X';
    // Only an interrupted write is retried. A full pipe also ends the loop, which is fine: the
    // bytes already in it will wake the poll.
    while (::write(m_wake[1], &x, 1) < 0 && errno == EINTR) {
    }
}

mirn::fut<int> exit_monitor::watch(int pid, int pidfd)
{
    mirn::fut<int> done;
    {
        std::lock_guard l(m_mutex);
        entry &e = m_entries[pid];
        // A new entry starts with fd -1 and takes the handle. A second watch of pid 40 finds fd
        // set, closes its own handle and just adds its future to the same entry.
        if (e.fd < 0)
            e.fd = pidfd;
        else
            ::close(pidfd);
        e.done.push_back(done);
    }
    wake();
    return done;
}

size_t exit_monitor::watched() const
{
    std::lock_guard l(m_mutex);
    return m_entries.size();
}

void exit_monitor::loop()
{
    const mirn::fmt_dbg log("notify");
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
        // The 0 is a filler for the wake pipe's slot, so that fds[i] and pids[i] speak of the same
        // process from index 1 on.
        std::vector<int> pids{0};
        {
            std::lock_guard l(m_mutex);
            if (m_stop)
                return;
            for (const auto &[pid, e] : m_entries) {
                fds.push_back({e.fd, POLLIN, 0});
                pids.push_back(pid);
            }
        }
        if (::poll(fds.data(), fds.size(), 300000) < 0 && errno != EINTR)
            continue;
        if (fds[0].revents) {
            char buffer[64];
            while (::read(m_wake[0], buffer, sizeof buffer) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            entry ended;
            {
                std::lock_guard l(m_mutex);
                auto it = m_entries.find(pids[i]);
                if (it == m_entries.end())
                    continue;
                // The entry leaves the map under the lock, but its futures complete after the lock
                // is released, so a completion that calls watch() does not deadlock.
                ended = std::move(it->second);
                m_entries.erase(it);
            }
            log.fmt_verbose("process %1% exited: %2%", pids[i], 0);
            ::close(ended.fd);
            for (const mirn::fut<int> &f : ended.done) {
                try {
                    f.set(0);
                } catch (const mirn::exception &) {
                    // given up by its watcher
                }
            }
        }
    }
}

int open_requester(int pid, uint32_t uid)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return -1;
    // The handle pins the process: read its owner only now.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long long real = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            // The first number on the line is the real uid: "Uid:" followed by 501 501 501 501
            // gives 501, as stoll skips the leading blank and stops at the next.
            real = std::stoll(line.substr(4));
            break;
        }
    }
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only asks: 0 means the process has not ended. Asking after the read shows
    // that the status belonged to this process and not to a later one with the same pid.
    const bool alive = ::poll(&p, 1, 0) == 0;
    if (!alive || real < 0 || uint32_t(real) != uid) {
        ::close(fd);
        // Set after close(), which could overwrite errno.
        errno = alive ? EPERM : ESRCH;
        return -1;
    }
    return fd;
}

} // namespace daemon_impl
