/*
 * Lets a test wait for work done on other threads without sleeping or hanging. The receiver, the
 * latch and the log capture store events under a mutex and notify a condition variable, and their
 * waits test a predicate with a common time limit, so a missing event becomes a false result. The
 * log capture keeps its state in statics because the log filter it installs belongs to the whole
 * process. The last two functions build frames byte by byte for tests that write to a socket
 * directly.
 */
#pragma once
// Shared pieces of the channel tests: a receiver that records what it is
// given, and the log lines written while a capture lives.
#include <ipc2/ipc2.h>

#include <mirn-rpt/core/errlog.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ipc2_test {

using namespace std::chrono_literals;
// Just an upper bound: a wait that is met returns at once, so the long limit costs time only where
// an event is missing.
constexpr auto wait_limit = 20s;

// The fields are public, but callbacks change them under `m`; code that reads them while the
// channel may still run has to hold `m` or go through wait or taken.
class recorder : public mirn::ipc2::receiver {
public:
    void on_connected(const mirn::refc_obj<mirn::ipc2::transport> &t) override
    {
        std::lock_guard l(m);
        ++connected;
        // The stored reference keeps the transport alive, so a test can send on it later.
        transports.push_back(t);
        cv.notify_all();
    }
    void on_received(mirn::netbuf &message) override
    {
        std::string text = message.to_string();
        // The hook is copied under the lock and called after it is released. It may throw, or call
        // taken or wait, which lock `m` again and would deadlock if it were still held.
        std::function<void(const std::string &)> hook;
        {
            std::lock_guard l(m);
            messages.push_back(text);
            // A message behind the disconnect is recorded all the same and counted here, so that a
            // test can notice the wrong order.
            if (disconnected > 0)
                ++after_disconnect;
            hook = on_message;
            cv.notify_all();
        }
        if (hook)
            hook(text);
    }
    void on_disconnected() override
    {
        std::lock_guard l(m);
        ++disconnected;
        cv.notify_all();
    }
    mirn::executor executor() override { return mirn::scheduler_pool(); }

    // `pred` runs with `m` held: it may read the fields directly but must not call wait or taken.
    // The result is false if the condition is still unmet at the time limit.
    template <class P>
    bool wait(P pred)
    {
        std::unique_lock l(m);
        return cv.wait_for(l, wait_limit, [&] { return pred(*this); });
    }
    // Gives a copy, so the caller can go through it without the lock while more messages come in.
    std::vector<std::string> taken()
    {
        std::lock_guard l(m);
        return messages;
    }

    std::mutex m;
    std::condition_variable cv;
    int connected = 0;
    int disconnected = 0;
    int after_disconnect = 0;
    std::vector<std::string> messages;
    std::vector<mirn::refc_obj<mirn::ipc2::transport>> transports;
    // Runs on the reading task after each message is recorded.
    std::function<void(const std::string &)> on_message;
};

// Set once, waited on with a bound.
struct latch {
    void set()
    {
        std::lock_guard l(m);
        done = true;
        // Notifying under the lock means that a waiter cannot return, and perhaps destroy the
        // latch, before notify_all has finished.
        cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock l(m);
        // `done` is never reset, so a wait that begins after set returns at once.
        return cv.wait_for(l, wait_limit, [this] { return done; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// A recorder that tells when its last reference has gone.
class dying_recorder : public recorder {
public:
    explicit dying_recorder(latch &gone) : m_gone(gone) {}
    // Runs ahead of the base destructor, so the recorder's own members still exist when the waiter
    // wakes.
    ~dying_recorder() override { m_gone.set(); }

private:
    // Only a reference: the latch has to outlive the last reference to this recorder, also one
    // held by another thread.
    latch &m_gone;
};

// Waits (inotify, bounded) until `path` no longer exists.
inline bool wait_gone(const std::string &path)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    const int in = inotify_init1(IN_CLOEXEC);
    if (in < 0)
        return false;
    // The watch is set before the first look at the path. The other way round, a removal between
    // the two would raise no event and be noticed only after a poll had run out.
    inotify_add_watch(in, dir.c_str(), IN_DELETE | IN_MOVED_FROM);
    const auto end = std::chrono::steady_clock::now() + wait_limit;
    bool gone = ::access(path.c_str(), F_OK) != 0;
    while (!gone && std::chrono::steady_clock::now() < end) {
        // The poll ends after a second even without an event, so the path is looked at again in
        // any case.
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            // Takes the events out of the queue; left there, they would make the next poll return
            // at once. Their content does not matter, because access decides whether the path is
            // gone.
            char buf[4096];
            (void)!read(in, buf, sizeof buf);
        }
        gone = ::access(path.c_str(), F_OK) != 0;
    }
    ::close(in);
    return gone;
}

// Collects log lines while it lives (one capture per process at a time).
class log_capture {
public:
    log_capture()
    {
        std::lock_guard l(mutex());
        lines().clear();
        // The lambda captures nothing and touches just the statics, so a call that is still
        // running when the capture goes away does not reach into a destroyed object.
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::lock_guard g(mutex());
            lines().emplace_back(line, n);
            cond().notify_all();
            return 0;
        });
    }
    ~log_capture() { mirn::errlog::set_log_filter(nullptr); }
    int count(const std::string &text)
    {
        std::lock_guard l(mutex());
        return count_locked(text);
    }
    // Waits until at least `times` lines contain the text. Lines logged since the capture began
    // count too, so it may be called after the event.
    bool wait_for(const std::string &text, int times = 1)
    {
        std::unique_lock l(mutex());
        return cond().wait_for(l, wait_limit, [&] { return count_locked(text) >= times; });
    }
    std::vector<std::string> taken()
    {
        std::lock_guard l(mutex());
        return lines();
    }

private:
    // Needs mutex() held. It counts lines and not occurrences: a line with the text in it twice
    // counts once.
    int count_locked(const std::string &text)
    {
        int n = 0;
        for (const std::string &line : lines())
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }
    // Never destroyed: a pool thread may still log during static destruction.
    static std::mutex &mutex()
    {
        static auto *m = new std::mutex;
        return *m;
    }
    static std::condition_variable &cond()
    {
        static auto *c = new std::condition_variable;
        return *c;
    }
    static std::vector<std::string> &lines()
    {
        static auto *v = new std::vector<std::string>;
        return *v;
    }
};

// The 8-byte little-endian length field.
inline std::string length_field(int64_t length)
{
    std::string s(8, '\0');
    // Byte i takes bits 8i to 8i + 7: 0x1234 gives 34 12 and six zero bytes. The cast to unsigned
    // turns -1 into eight bytes of FF, which the tests use as a negative length.
    for (int i = 0; i < 8; ++i)
        s[i] = static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
    return s;
}

// An empty payload gives the eight zero bytes alone, which is a complete frame.
inline std::string frame(const std::string &payload)
{
    return length_field(static_cast<int64_t>(payload.size())) + payload;
}

} // namespace ipc2_test
