#pragma once
// The viewer's statistics: two-second sliding windows of samples, one per
// statistic, and the keyboard mode names of the viewer's options.
//
// A window is ten 200 ms buckets, each with a count, a sum and a maximum;
// the totals follow the buckets as time passes. stats_record guards its
// windows with a mutex, so the decoder adds samples on its executor while
// the owner reads the values from its own thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kvsc {

class sliding_window {
public:
    static constexpr int64_t bucket_ms = 200;
    static constexpr int buckets = 10;

    void advance(int64_t now_ms);
    void add(int64_t now_ms, uint64_t value);
    uint64_t count() const { return m_count; }
    uint64_t sum() const { return m_sum; }
    uint64_t maximum() const { return m_max; }

private:
    struct bucket {
        uint64_t count = 0, sum = 0, max = 0;
    };
    bucket m_buckets[buckets];
    uint64_t m_count = 0, m_sum = 0, m_max = 0;
    int64_t m_last = 0;
};

// The decoder's statistics, in this order.
enum class decoder_stats : uint32_t {
    received_bytes,
    send_bytes,
    update_waits,
    update_times,
    render_times,
    present_times,
    rect_times,
    fps,
    jpeg_pix,
    zrle_pix,
    jpeg_times,
    rle_times,
    zrle_times,
    count
};

// One sample and the time it was taken.
struct stat_sample {
    decoder_stats which;
    uint64_t value;
    int64_t at_ms;
};

class stats_record {
public:
    void add(decoder_stats which, uint64_t value);
    void add_at(decoder_stats which, uint64_t value, int64_t now_ms);
    // Several samples under one lock.
    void add_all(const stat_sample *samples, size_t count);
    // Every window advanced to now_ms, then each reported value.
    void values(std::map<std::string, int32_t> &out, int64_t now_ms);
    void values(std::map<std::string, int32_t> &out);

private:
    std::mutex m_mutex;
    sliding_window m_windows[size_t(decoder_stats::count)];
};

// Name → description of each reported value.
void decoder_stats_descriptions(std::map<std::string, std::string> &out);

enum class keyboard_mode : uint32_t { remote, local, automatic, end };
// Exact names only; anything else throws mirn::exception::function.
keyboard_mode keyboard_mode_from_string(const std::string &name);
std::string keyboard_mode_to_string(keyboard_mode mode);

} // namespace kvsc
