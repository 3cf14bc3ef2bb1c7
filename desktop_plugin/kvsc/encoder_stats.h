#pragma once
// Encoder statistics: a 60-second window of ten 6-second buckets per
// measured quantity, and the encoder's thread CPU monitor that throttles
// updates under load. Neither is synchronised (the encoder's executor).
#include <cstdint>
#include <deque>
#include <functional>

namespace kvsc {

class stats_window {
public:
    explicit stats_window(bool lifetime = false) : m_lifetime(lifetime) {}
    void add(int64_t now_ms, uint64_t value);
    uint64_t count() const { return m_count; }
    uint64_t sum() const { return m_sum; }
    uint64_t maximum() const { return m_max; }
    // Lifetime mean, -1 without values (or for a window without lifetime).
    double lifetime_mean() const { return m_life_count ? double(m_life_sum) / double(m_life_count) : -1.0; }

private:
    struct bucket {
        uint64_t count = 0, sum = 0, max = 0;
    };
    bucket m_buckets[10];
    int64_t m_bucket = 0;
    uint64_t m_count = 0, m_sum = 0, m_max = 0;
    uint64_t m_life_sum = 0, m_life_count = 0;
    bool m_lifetime;
};

// Share of the measured thread's time spent in the system and the user over
// the latest stretch of at least window_ms.
class cpu_monitor {
public:
    struct sample {
        int64_t system_us = 0, user_us = 0, wall_us = 0;
        bool thread = true;
    };
    using sampler_fn = std::function<sample()>;
    // The default sampler reads the calling thread's times (getrusage
    // RUSAGE_THREAD) and a monotonic clock; "process_time_record" on failure.
    explicit cpu_monitor(int64_t window_ms = 500, sampler_fn sampler = {});
    // False without a result yet.
    bool take(int64_t now_ms, double &system_share, double &user_share);
    size_t history() const { return m_samples.size(); }

    static sample thread_sample();

private:
    struct entry {
        int64_t time;
        sample s;
    };
    int64_t m_window;
    sampler_fn m_sampler;
    std::deque<entry> m_samples;
};

} // namespace kvsc
