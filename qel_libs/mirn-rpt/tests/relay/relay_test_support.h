#pragma once
// Shared pieces of the relay tests: a recording relay sink, and the log
// lines of one test.
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {

// Whether another thread would find the global lock taken: what a sink
// callback sees when it runs under it.
inline bool global_lock_held_elsewhere()
{
    bool busy = false;
    std::thread probe([&] {
        pthread_mutex_t *m = mirn::g_global_mutex->native();
        if (pthread_mutex_trylock(m) == 0)
            pthread_mutex_unlock(m);
        else
            busy = true;
    });
    probe.join();
    return busy;
}

class recording_sink : public rptTransportSink {
public:
    void received(const mirn::netbuf &data) override
    {
        const bool locked = check_lock && global_lock_held_elsewhere();
        std::lock_guard<std::mutex> l(m);
        chunks.push_back(data.to_string());
        bytes += chunks.back();
        threads.push_back(std::this_thread::get_id());
        all_locked = all_locked && (!check_lock || locked);
        cv.notify_all();
        if (throw_on_received)
            throw std::runtime_error("sink fails");
    }
    void broken() override
    {
        std::lock_guard<std::mutex> l(m);
        ++broken_count;
        cv.notify_all();
    }
    void queue_empty() override
    {
        std::lock_guard<std::mutex> l(m);
        ++drained;
        cv.notify_all();
    }
    bool wait_for(const std::function<bool()> &ready, int ms = 20000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> chunks;
    std::string bytes;
    std::vector<std::thread::id> threads;
    int broken_count = 0;
    int drained = 0;
    bool all_locked = true;
    bool check_lock = false;
    bool throw_on_received = false;
};

// Collects the log lines written while it lives (one at a time per process).
class log_capture {
public:
    log_capture()
    {
        std::lock_guard<std::mutex> l(mutex());
        lines().clear();
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::lock_guard<std::mutex> g(mutex());
            lines().emplace_back(line, n);
            return 1;
        });
    }
    ~log_capture() { mirn::errlog::set_log_filter(nullptr); }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> l(mutex());
        return lines();
    }
    bool has(const std::string &text)
    {
        for (const std::string &line : taken())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    // Never destroyed: a pool thread may still be logging while the
    // program's static destructors run.
    static std::mutex &mutex()
    {
        static auto *m = new std::mutex;
        return *m;
    }
    static std::vector<std::string> &lines()
    {
        static auto *v = new std::vector<std::string>;
        return *v;
    }
};

} // namespace relay_test
