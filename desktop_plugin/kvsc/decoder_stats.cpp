#include "decoder_stats.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/timebase.h>

#include <algorithm>

namespace kvsc {

void sliding_window::advance(int64_t now_ms)
{
    const int64_t index = now_ms / bucket_ms;
    if (index <= m_last)
        return;
    if (index - m_last > buckets) {
        *this = sliding_window();
        m_last = index;
        return;
    }
    bool recompute = false;
    for (int64_t i = m_last + 1; i <= index; ++i) {
        bucket &b = m_buckets[i % buckets];
        m_count -= b.count;
        m_sum -= b.sum;
        if (b.count && b.max == m_max)
            recompute = true;
        b = bucket();
    }
    m_last = index;
    if (recompute) {
        m_max = 0;
        for (const bucket &b : m_buckets)
            m_max = std::max(m_max, b.max);
    }
}

void sliding_window::add(int64_t now_ms, uint64_t value)
{
    advance(now_ms);
    bucket &b = m_buckets[m_last % buckets];
    ++b.count;
    b.sum += value;
    b.max = std::max(b.max, value);
    ++m_count;
    m_sum += value;
    m_max = std::max(m_max, value);
}

namespace {
enum class kind { per_second, average, maximum };
struct reported {
    const char *name;
    const char *description;
    decoder_stats source;
    kind how;
};
const reported table[] = {
    {"received_bytes", "bytes per second in 2s interval", decoder_stats::received_bytes, kind::per_second},
    {"send_bytes", "bytes per second in 2s interval", decoder_stats::send_bytes, kind::per_second},
    {"update_waits", "avg ms between end frame update to start new update", decoder_stats::update_waits, kind::average},
    {"update_waits_max", "max ms between end frame update to start new update", decoder_stats::update_waits,
     kind::maximum},
    {"update_times", "avg ms from first frame byte to last frame byte", decoder_stats::update_times, kind::average},
    {"update_times_max", "max ms from first frame byte to last frame byte", decoder_stats::update_times,
     kind::maximum},
    {"render_times", "avg ms from end of decode to start of rendering pixels on screen", decoder_stats::render_times,
     kind::average},
    {"render_times_max", "max ms from end of decode to start of rendering pixels on screen",
     decoder_stats::render_times, kind::maximum},
    {"present_times", "avg ms from start of rendering to swap buffers", decoder_stats::present_times, kind::average},
    {"present_times_max", "max ms from start of rendering to swap buffers", decoder_stats::present_times,
     kind::maximum},
    {"rect_times", "max ms for kvsc rect decode", decoder_stats::rect_times, kind::maximum},
    {"fps", "avg. of frames per second in 2s interval", decoder_stats::fps, kind::per_second},
    {"jpeg_pix", "avg. of num. of jpeg decoded pixels per sec in 2s interval", decoder_stats::jpeg_pix,
     kind::per_second},
    {"zrle_pix", "avg. of num. of zrle decoded pixels per sec in 2s interval", decoder_stats::zrle_pix,
     kind::per_second},
    {"jpeg_times", "avg ms for rect jpeg decoded in 2s interval", decoder_stats::jpeg_times, kind::average},
    {"rle_times", "avg ms for rle decode step in 2s interval", decoder_stats::rle_times, kind::average},
    {"zrle_times", "avg ms for zrle inflate step in 2s interval", decoder_stats::zrle_times, kind::average},
};
const char *const mode_names[] = {"remote", "local", "auto"};
} // namespace

void stats_record::add(decoder_stats which, uint64_t value) { add_at(which, value, mirn::relative_time()); }

void stats_record::add_at(decoder_stats which, uint64_t value, int64_t now_ms)
{
    if (which >= decoder_stats::count)
        return;
    std::lock_guard<std::mutex> l(m_mutex);
    m_windows[size_t(which)].add(now_ms, value);
}

void stats_record::add_all(const stat_sample *samples, size_t count)
{
    std::lock_guard<std::mutex> l(m_mutex);
    for (size_t i = 0; i < count; ++i)
        if (samples[i].which < decoder_stats::count)
            m_windows[size_t(samples[i].which)].add(samples[i].at_ms, samples[i].value);
}

void stats_record::values(std::map<std::string, int32_t> &out) { values(out, mirn::relative_time()); }

void stats_record::values(std::map<std::string, int32_t> &out, int64_t now_ms)
{
    std::lock_guard<std::mutex> l(m_mutex);
    for (auto &w : m_windows)
        w.advance(now_ms);
    for (const reported &r : table) {
        const sliding_window &w = m_windows[size_t(r.source)];
        uint64_t v = 0;
        switch (r.how) {
        case kind::per_second:
            v = w.sum() / 2;
            break;
        case kind::average:
            v = w.count() ? w.sum() / w.count() : 0;
            break;
        case kind::maximum:
            v = w.maximum();
            break;
        }
        out[r.name] = int32_t(uint32_t(v));
    }
}

void decoder_stats_descriptions(std::map<std::string, std::string> &out)
{
    for (const reported &r : table)
        out[r.name] = r.description;
}

keyboard_mode keyboard_mode_from_string(const std::string &name)
{
    for (uint32_t i = 0; i < 3; ++i)
        if (name == mode_names[i])
            return keyboard_mode(i);
    throw mirn::exception::function("keyboard_mode_from_string");
}

std::string keyboard_mode_to_string(keyboard_mode mode)
{
    if (uint32_t(mode) < 3)
        return mode_names[uint32_t(mode)];
    throw mirn::exception::function("keyboard_mode_to_string");
}

} // namespace kvsc
