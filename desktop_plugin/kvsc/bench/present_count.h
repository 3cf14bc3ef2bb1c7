#pragma once
// Counts the frames a decoder presents, for benchmarks that wait for them.
// count() may come from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvsc_bench {

class present_count {
public:
    void count()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_presents;
        m_cv.notify_all();
    }
    // Waits up to ten seconds for n presents in all.
    bool wait(uint64_t n)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::seconds(10), [&] { return m_presents >= n; });
    }
    uint64_t value()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_presents;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_presents = 0;
};

} // namespace kvsc_bench
