/*
 * Keeps running totals of recent values and measures how much of a thread's time goes to system
 * and user work. stats_window adjusts its totals as buckets expire, so reading them costs nothing,
 * but values expire only when the next one is added. cpu_monitor keeps a short history of samples
 * and compares the newest with one at least a window older.
 */
#include "encoder_stats.h"

#include <mirn-rpt/core/exception.h>

#include <algorithm>
#include <chrono>

#include <sys/resource.h>

namespace kvsc {

void stats_window::add(int64_t now, uint64_t value)
{
    // Time 65000 gives bucket number 10, which uses slot 0 again. The window is thus the current
    // partial bucket and the nine before it.
    const int64_t b = now / 6000;
    // After a long gap, or when the clock went back, no old bucket can be kept, so everything but
    // the lifetime totals starts anew.
    if (b - m_bucket >= 11 || b < m_bucket) {
        for (bucket &x : m_buckets)
            x = bucket{};
        m_count = m_sum = m_max = 0;
        m_bucket = b;
    } else {
        bool recompute = false;
        while (m_bucket < b) {
            ++m_bucket;
            bucket &x = m_buckets[m_bucket % 10];
            m_count -= x.count;
            m_sum -= x.sum;
            // A maximum cannot be subtracted like a sum. The other buckets are searched again only
            // when the one that held it expires.
            if (x.count && x.max == m_max)
                recompute = true;
            x = bucket{};
        }
        if (recompute) {
            m_max = 0;
            for (const bucket &x : m_buckets)
                m_max = std::max(m_max, x.max);
        }
    }
    bucket &x = m_buckets[m_bucket % 10];
    ++x.count;
    x.sum += value;
    x.max = std::max(x.max, value);
    ++m_count;
    m_sum += value;
    m_max = std::max(m_max, value);
    if (m_lifetime) {
        m_life_sum += value;
        ++m_life_count;
    }
}

cpu_monitor::cpu_monitor(int64_t window_ms, sampler_fn sampler) : m_window(window_ms), m_sampler(std::move(sampler))
{
    if (!m_sampler)
        m_sampler = thread_sample;
    m_sampler();  // a monitor that cannot read fails here, at creation
}

cpu_monitor::sample cpu_monitor::thread_sample()
{
    // Reads the calling thread, so take must run on the thread that is to be measured.
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        throw mirn::exception("process_time_record");
    sample s;
    s.user_us = int64_t(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
    s.system_us = int64_t(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec;
    s.wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    s.thread = true;
    return s;
}

bool cpu_monitor::take(int64_t now, double &system_share, double &user_share)
{
    system_share = user_share = 0;
    // Calls less than 20 ms apart share the newest sample, which bounds the history.
    if (m_samples.empty() || now - m_samples.back().time >= 20)
        m_samples.push_back(entry{now, m_sampler()});
    const entry &newest = m_samples.back();
    size_t first = m_samples.size();
    // Searches backwards for the latest sample that is old enough. With a window of 500 and
    // samples at 0, 300, 600 and 900, the stretch starts at 300.
    for (size_t i = m_samples.size() - 1; i-- > 0;)
        if (newest.time - m_samples[i].time >= m_window) {
            first = i;
            break;
        }
    if (first == m_samples.size())
        return false;
    const sample &a = m_samples[first].s, &b = newest.s;
    int64_t wall = 0, sys = 0, user = 0;
    if (a.thread == b.thread && b.wall_us > a.wall_us) {
        wall = b.wall_us - a.wall_us;
        sys = b.system_us - a.system_us;
        user = b.user_us - a.user_us;
        // The clocks differ in resolution, so the wall time is raised if needed to keep the two
        // shares from adding up to more than 1.
        wall = std::max(wall, sys + user);
    }
    if (wall > 0) {
        system_share = double(sys) / double(wall);
        user_share = double(user) / double(wall);
    }
    // Drop what lies before the stretch's start, keeping two at least.
    for (size_t i = 0; i < first && m_samples.size() > 2; ++i)
        m_samples.pop_front();
    return true;
}

} // namespace kvsc
