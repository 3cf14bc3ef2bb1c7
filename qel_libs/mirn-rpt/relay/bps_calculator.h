#pragma once
// mirn::bps_calculator: the throughput of one transfer, estimated from what
// the transfer records: amounts sent or received with their times, and send
// bursts that end when the peer acknowledges them. Transfers show get_bps,
// size their windows from last_rate and stay under a limit by pausing for
// what check_bps gives (and booking the pause with sleep).
//
// Guarantees:
// - Times are milliseconds of the injected clock (the library's monotonic
//   relative_time by default).
// - Amounts older than 30 s and bursts older than 60 s are dropped, always
//   keeping the 2 newest amounts and 2 counted bursts; entries are appended
//   at the back and dropped at the front, so every call is linear in what a
//   minute of traffic leaves.
// - Nothing divides by zero or a negative span: such a rate is 0 (or, in
//   check_bps, the window's bytes themselves). check_bps saturates instead
//   of wrapping, whatever the amounts.
// - No lock and no thread: callers serialise access (a transfer's own lock).
#include <cstdint>
#include <deque>

namespace mirn {

class bps_calculator {
public:
    struct pack_entry {
        int64_t time;
        uint64_t bytes;
    };

    struct bps_entry {
        int64_t start;
        int64_t elapsed; // -1 while the burst is open
        int64_t slept;   // the sender's pauses inside the burst
        uint64_t bytes;
    };

    using clock = int64_t (*)();

    static constexpr int64_t amount_window = 30000;
    static constexpr int64_t burst_window = 60000;

    explicit bps_calculator(clock now = nullptr);

    // Records bytes sent now; a new burst starts with them, or they join the
    // oldest open burst (none when no burst is open).
    void sent(uint64_t bytes, bool new_burst);
    void recv(uint64_t bytes);
    // Books a pause of the sender in the newest open burst.
    void sleep(int64_t ms);
    // Closes the oldest open burst and recomputes last_rate over the closed
    // bursts up to it.
    void ack();

    // Bytes per millisecond over the recorded amounts.
    uint64_t get_bps() const;
    // How far the rate of the last 7, 5 and 2 seconds exceeds `limit` (KiB
    // per second), in 1/1024ths of the limit, weighted toward 5 s; 0 when
    // within the limit or the limit is 0.
    int64_t check_bps(uint64_t limit) const;
    // Drops amounts recorded more than 5 s ago (keeping 2).
    void reset_check_bps();
    void remove_old(int64_t now);

    const std::deque<pack_entry> &packs() const { return m_packs; }
    const std::deque<bps_entry> &bursts() const { return m_bursts; }

    // Bytes per millisecond from the last ack; 0 before the first.
    uint64_t last_rate = 0;

private:
    int64_t now() const;

    clock m_clock;
    std::deque<pack_entry> m_packs;
    std::deque<bps_entry> m_bursts;
};

} // namespace mirn
