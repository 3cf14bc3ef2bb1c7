#include "socket_event_listener.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/thread.h>

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace mirn {

short i_socket_event_listener::events_of(int mode)
{
    switch (mode) {
    case event_read:
    case event_accept:
        return POLLIN;
    case event_read_write:
        return POLLIN | POLLOUT;
    case event_write:
    case event_connect:
        return POLLOUT;
    case event_none:
        return POLLERR;
    default:
        return 0;
    }
}

namespace {

int system_poll(pollfd *fds, unsigned long count, int timeout_ms)
{
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

// What the listener handle and its thread share.
class common_data : public refc_obj_class, public piggyback_executor {
public:
    explicit common_data(i_socket_event_listener::poll_function poll) : m_poll(poll) {}
    ~common_data() override
    {
        // Both ends close only now: a post racing with the thread's end
        // never writes into a pipe without a reader (SIGPIPE).
        const int w = write_fd.load();
        if (w >= 0)
            ::close(w);
        if (read_fd >= 0)
            ::close(read_fd);
    }

    bool on_thread() const { return get_current_thread_id() == thread_id.load(); }
    void check_thread() const
    {
        if (!on_thread())
            drop_dead();
    }

    struct watch {
        refc_obj<i_socket_event_listener::i_sink> sink;
        size_t index;
    };

    std::atomic<int> write_fd{-1};
    // A wake-up byte is in the pipe or the thread has yet to take the
    // queue: a later post needs no byte of its own.
    std::atomic<bool> wake_pending{false};
    int read_fd = -1;
    std::atomic<uint64_t> thread_id{0};
    // Listener thread only, from here on.
    bool running = true;
    std::vector<pollfd> fds;
    std::unordered_map<int, watch> watches;
    i_socket_event_listener::poll_function m_poll;

protected:
    void wake_up() override
    {
        if (on_thread())
            return;
        if (wake_pending.exchange(true))
            return;
        const char x = 'X';
        // EAGAIN: the pipe is full, so the thread is already due to wake.
        while (::write(write_fd.load(), &x, 1) < 0 && errno == EINTR) {
        }
    }
};

struct startup_record {
    semaphore ready{1, 0};
    std::unique_ptr<exception> failure;
};

class lthread : public thread {
public:
    lthread(const refc_obj<common_data> &d, startup_record *start) : thread(true, "", 0), m_d(d), m_start(start)
    {
    }

protected:
    void run() override
    {
        common_data &d = *m_d;
        d.thread_id = get_current_thread_id();
        int p[2] = {-1, -1};
        if (::pipe(p) != 0) {
            m_start->failure = std::make_unique<exception>(exception::system_error("run", "pipe"));
        } else {
            try {
                fd_utils::set_nonblocking(p[0], true);
                fd_utils::set_nonblocking(p[1], true);
            } catch (const exception &e) {
                m_start->failure = std::make_unique<exception>(e);
            } catch (...) {
                m_start->failure = std::make_unique<exception>(exception::function("run"));
            }
            d.write_fd = p[1];
            d.read_fd = p[0];
        }
        const bool failed = m_start->failure != nullptr;
        if (!failed)
            d.fds.push_back(pollfd{p[0], POLLIN, 0});
        m_start->ready.post(); // the record is the creator's from here on
        if (failed)
            return; // the shared state closes what was made
        loop(d, p[0]);
        d.execute_tasks();
    }

private:
    static void loop(common_data &d, int pipe_fd)
    {
        fmt_dbg log("NetMT UNIX");
        std::minstd_rand shuffle_source(static_cast<unsigned>(get_current_thread_id() ^ relative_seed()));
        std::vector<int> ready;
        int last_failure = 0;
        while (d.running) {
            const int rc = d.m_poll(d.fds.data(), d.fds.size(), -1);
            if (rc < 0) {
                const int err = errno;
                if (err == EINTR)
                    continue;
                if (err != last_failure)
                    log.fmt_verbose("poll failed: %1%, %2%", err, safe_strerror(err));
                last_failure = err;
                if (err == ENOMEM || err == EAGAIN) {
                    // Give the system a moment before asking again.
                    ::poll(nullptr, 0, 10);
                    continue;
                }
                break;
            }
            last_failure = 0;
            if (rc == 0)
                continue;
            ready.clear();
            bool woken = false;
            for (const pollfd &p : d.fds) {
                if (!(p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL)))
                    continue;
                if (p.fd == pipe_fd)
                    woken = true;
                else
                    ready.push_back(p.fd);
            }
            if (woken) {
                char drain[128];
                while (::read(pipe_fd, drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
                }
            }
            // A post from another thread woke us, and that thread may be in
            // the middle of posting more (a request made of two sends) on
            // the CPU we were just put on: let it run first, so that what it
            // posts together is taken in one batch. Nothing else waits: with
            // no other thread ready here the yield returns at once.
            if (woken)
                sched_yield();
            // Cleared once the pipe is drained and before the queue is
            // taken: a post from here on writes a byte of its own, and one
            // that came before is in the queue run next.
            d.wake_pending.store(false);
            d.execute_tasks();
            std::shuffle(ready.begin(), ready.end(), shuffle_source);
            for (int fd : ready) {
                auto it = d.watches.find(fd);
                if (it == d.watches.end())
                    continue;
                refc_obj<i_socket_event_listener::i_sink> sink = it->second.sink;
                try {
                    sink->on_event();
                } catch (...) {
                }
            }
            d.execute_tasks();
        }
    }

    static unsigned relative_seed() { return std::random_device{}(); }

    refc_obj<common_data> m_d;
    startup_record *m_start;
};

class elst : public i_socket_event_listener {
public:
    explicit elst(const refc_obj<common_data> &d) : m_d(d) {}
    ~elst() override
    {
        try {
            common_data *d = m_d.get();
            m_d->execute(runnable::make([d] { d->running = false; }));
        } catch (...) {
        }
    }

    refc_obj<i_registration> listen(const refc_obj<i_sink> &sink, int fd, int mode) override;
    void execute(const runnable &r) override { m_d->execute(r); }

    const refc_obj<common_data> &data() const { return m_d; }

private:
    refc_obj<common_data> m_d;
};

class registration : public i_socket_event_listener::i_registration {
public:
    registration(int fd, int mode, const refc_obj<elst> &listener) : m_fd(fd), m_mode(mode), m_listener(listener) {}
    ~registration() override
    {
        common_data &d = *m_listener->data();
        d.check_thread();
        try {
            auto it = d.watches.find(m_fd);
            if (it != d.watches.end()) {
                const size_t index = it->second.index;
                const size_t last = d.fds.size() - 1;
                if (index != last) {
                    d.fds[index] = d.fds[last];
                    d.watches[d.fds[index].fd].index = index;
                }
                d.fds.pop_back();
                d.watches.erase(m_fd);
            }
        } catch (...) {
        }
    }

    void set_mode(int mode) override
    {
        common_data &d = *m_listener->data();
        d.check_thread();
        if (mode == m_mode)
            return;
        auto it = d.watches.find(m_fd);
        if (it != d.watches.end())
            d.fds[it->second.index].events = i_socket_event_listener::events_of(mode);
        m_mode = mode;
    }

private:
    int m_fd;
    int m_mode;
    refc_obj<elst> m_listener;
};

refc_obj<i_socket_event_listener::i_registration> elst::listen(const refc_obj<i_sink> &sink, int fd, int mode)
{
    common_data &d = *m_d;
    d.check_thread();
    if (d.watches.count(fd))
        throw exception::function("listen");
    d.watches.emplace(fd, common_data::watch{sink, d.fds.size()});
    d.fds.push_back(pollfd{fd, events_of(mode), 0});
    return refc_obj<i_registration>(new registration(fd, mode, refc_obj<elst>(this)));
}

} // namespace

refc_obj<i_socket_event_listener> i_socket_event_listener::create()
{
    return create(&system_poll);
}

refc_obj<i_socket_event_listener> i_socket_event_listener::create(poll_function poll)
{
    refc_obj<common_data> d(new common_data(poll ? poll : &system_poll));
    startup_record start;
    auto *t = new lthread(d, &start);
    try {
        t->detach();
    } catch (...) {
        delete t;
        throw;
    }
    start.ready.wait();
    if (start.failure)
        throw exception(*start.failure);
    return refc_obj<i_socket_event_listener>(new elst(d));
}

} // namespace mirn
