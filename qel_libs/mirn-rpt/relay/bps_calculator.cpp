/*
 * Estimates throughput from two separate queues, one of timestamped amounts and one of send
 * bursts. Sending and receiving feed the amounts, from which the current rate and the overshoot of
 * a limit are computed on demand. Sending also opens or fills a burst, a pause is booked into it,
 * and an acknowledgement closes it and refreshes last_rate. Trimming works from the front, so both
 * queues rely on entries arriving in time order.
 */
#include <mirn-rpt/relay/bps_calculator.h>

#include <mirn-rpt/core/timebase.h>

#include <algorithm>
#include <limits>

namespace mirn {

namespace {

constexpr int64_t limit_windows[3] = {7000, 5000, 2000};
// Added to the current time when trimming, it cuts the 30000 ms window to 5000 ms: an amount 6000
// ms old counts as 31000 ms old and is due to go.
constexpr int64_t reset_look_ahead = 25000;

uint64_t add_saturated(uint64_t a, uint64_t b)
{
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

} // namespace

bps_calculator::bps_calculator(clock now) : m_clock(now ? now : &relative_time) {}

int64_t bps_calculator::now() const { return m_clock(); }

void bps_calculator::remove_old(int64_t now)
{
    while (m_packs.size() >= 3 && now - m_packs.front().time > amount_window)
        m_packs.pop_front();
}

void bps_calculator::sent(uint64_t bytes, bool new_burst)
{
    const int64_t at = now();
    m_packs.push_back({at, bytes});
    if (new_burst) {
        m_bursts.push_back({at, -1, 0, bytes});
    } else {
        auto open = std::find_if(m_bursts.begin(), m_bursts.end(), [](const bps_entry &b) { return b.elapsed == -1; });
        if (open != m_bursts.end())
            open->bytes = add_saturated(open->bytes, bytes);
    }
    remove_old(at);
}

void bps_calculator::recv(uint64_t bytes)
{
    const int64_t at = now();
    m_packs.push_back({at, bytes});
    remove_old(at);
}

void bps_calculator::sleep(int64_t ms)
{
    auto open = std::find_if(m_bursts.rbegin(), m_bursts.rend(), [](const bps_entry &b) { return b.elapsed == -1; });
    if (open != m_bursts.rend())
        open->slept += ms;
}

void bps_calculator::ack()
{
    const int64_t at = now();
    uint64_t bytes = 0;
    int64_t time = 0;
    std::size_t counted = 0;
    bool closed_one = false;
    for (bps_entry &b : m_bursts) {
        if (b.elapsed == -1) {
            // The oldest open burst is closed first, so closed bursts form the front of the queue
            // and a second open one ends the count.
            if (closed_one)
                break;
            b.elapsed = at - b.start;
            closed_one = true;
        }
        bytes = add_saturated(bytes, b.bytes);
        time += b.elapsed - b.slept;
        ++counted;
    }
    // Pauses longer than the bursts (or a clock step back) leave no time to
    // divide by: no rate rather than a negative span read as unsigned.
    last_rate = time > 0 ? bytes / static_cast<uint64_t>(time) : 0;
    // Limited to counted bursts, all closed by now, so one still awaiting its acknowledgement is
    // not dropped.
    while (counted >= 3 && at - m_bursts.front().start > burst_window) {
        m_bursts.pop_front();
        --counted;
    }
}

uint64_t bps_calculator::get_bps() const
{
    if (m_packs.empty())
        return 0;
    uint64_t sum = 0;
    for (const pack_entry &p : m_packs)
        sum = add_saturated(sum, p.bytes);
    const int64_t span = now() - m_packs.front().time;
    return span > 0 ? sum / static_cast<uint64_t>(span) : 0;
}

int64_t bps_calculator::check_bps(uint64_t limit) const
{
    if (limit == 0)
        return 0;
    const int64_t at = now();
    int64_t v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        uint64_t sum = 0;
        int64_t age = 0;
        // Amounts are in time order: walk back from the newest to the window's edge.
        for (auto p = m_packs.rbegin(); p != m_packs.rend() && at - p->time < limit_windows[i]; ++p) {
            // Ends as the age of the oldest amount in the window, so the rate covers the time in
            // use, not the full window: 3000000 bytes recorded once, 3000 ms ago, give 1000000 per
            // second.
            age = at - p->time;
            sum = add_saturated(sum, p->bytes);
        }
        uint64_t rate = sum;
        if (age > 0) {
            const unsigned __int128 r = static_cast<unsigned __int128>(sum) * 1000u / static_cast<uint64_t>(age);
            rate = r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                            : static_cast<uint64_t>(r);
        }
        if (rate / 1024 > limit) {
            // rate > limit * 1024 here, so the product cannot wrap.
            const uint64_t excess = (rate - limit * 1024) / limit;
            v[i] = static_cast<int64_t>(std::min<uint64_t>(excess, std::numeric_limits<int32_t>::max()));
        } else {
            // A shorter window within the limit inherits the longer one's excess. With limit 100,
            // a rate of 153600 gives (153600 - 102400) / 100 = 512; if only the first window
            // exceeds, the result is still (512 + 1024 + 512) / 4 = 512.
            v[i] = i == 0 ? 0 : v[i - 1];
        }
    }
    return (v[0] + 2 * v[1] + v[2]) / 4;
}

void bps_calculator::reset_check_bps() { remove_old(now() + reset_look_ahead); }

} // namespace mirn
