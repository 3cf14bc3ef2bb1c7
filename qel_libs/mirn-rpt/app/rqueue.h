#pragma once
// mirn::rqueue: makes a packet stream outlive its carrying connection. The
// user's packets are numbered, framed and kept until the peer acknowledges
// them; the peer's are numbered on arrival. After a new connection the two
// sides trade their received counts, and reconnected() makes the rest go
// out again, byte for byte as the first time and in order.
//
// Wire (each direction, nothing else): a data frame is vint(L + 1) and the
// L bytes of one packet; a control frame is vint(0), vint(M) and M bytes of
// a packet [received_count (u64), flags (int)]. Flags 0 acknowledge frames
// 1..received_count, flags 1 ask the other side for a control frame; other
// values are dropped (basic mode). Acknowledgements ride in front of the
// next data frame once `mirn_rqueue_report_state_size_limit` unreported
// bytes or `mirn_rqueue_report_state_time_limit` ms have gone by; an idle
// side sends one only when asked.
//
// Contract:
// - No locking and no input or output: the owner serialises every call,
//   feeds network bytes in any split and takes bytes for the network.
// - Frame and payload bytes are shared netbuf chunks, never copied.
// - Completion tokens: a user packet's token goes out with its first
//   transmission (a resend carries none); received payloads share the token
//   of the network delivery that completed them; an acknowledgement releases
//   what it drops.
// - Bounds, checked before anything is allocated: a data frame above
//   max_data_frame() or a control frame above max_control_frame throws
//   "push_by_network"; push_by_user throws "push_by_user" once the
//   unacknowledged bytes would pass outgoing_cap(). A failed call leaves
//   the queue as it was, except that a refused frame discards the input:
//   the owner ends the stream.
// - received_ok throws "received_ok" (queue unchanged) for an
//   acknowledgement beyond what was sent or behind an earlier one.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/net/netmt_transport.h>

#include <cstdint>
#include <map>

// Process-wide report settings, read at every decision.
extern uint64_t mirn_rqueue_report_state_size_limit; // 65536 bytes
extern int64_t mirn_rqueue_report_state_time_limit;  // 5000 ms

namespace mirn {

// The queue's time source (and the process's emergency exit).
class rqueue_api {
public:
    virtual ~rqueue_api() = default;
    // Milliseconds of a monotonic clock.
    virtual int64_t relative_time() = 0;
    virtual void drop_dead() = 0;
};

// mirn::relative_time and mirn::drop_dead.
class default_rqueue_api_t : public rqueue_api {
public:
    int64_t relative_time() override;
    void drop_dead() override;
};
extern default_rqueue_api_t default_rqueue_api;

class rqueue {
public:
    // Whether reconnected() logs its line.
    static bool g_log;
    // A control frame holds two numbers.
    static constexpr uint64_t max_control_frame = 1024;
    static constexpr uint64_t default_max_data_frame = 64ull << 20;
    static constexpr uint64_t default_outgoing_cap = 256ull << 20;

    // api is not owned and must outlive the queue.
    rqueue(bool extended, rqueue_api *api);
    ~rqueue();
    rqueue(const rqueue &) = delete;
    rqueue &operator=(const rqueue &) = delete;

    void set_limits(uint64_t max_data_frame, uint64_t outgoing_cap);
    uint64_t max_data_frame() const { return m_max_data_frame; }
    uint64_t outgoing_cap() const { return m_outgoing_cap; }

    // Takes over the packet's bytes and the token (both left empty).
    void push_by_user(netbuf &packet, netmt_packet_handled &token);
    // The next bytes for the network, or false when nothing is due.
    bool pop_for_network(netbuf &out, netmt_packet_handled &token);
    // Network bytes in any split; every whole frame is processed.
    void push_by_network(netbuf &data, netmt_packet_handled &token);
    // The oldest received packet, or false.
    bool pop_for_user(netbuf &out, netmt_packet_handled &token);
    // The peer has frames 1..count.
    void received_ok(uint64_t count, bool set_sent);
    // A new connection, the peer holding `count` of our frames: everything
    // after it goes out again.
    void reconnected(uint64_t count);
    uint64_t received_state() const { return m_received_state; }
    // One control frame appended to `out` or in place of its contents.
    void flush_packet(netbuf &out, bool append);

    // Inspection.
    uint64_t pushed() const { return m_pushed; }
    uint64_t sent() const { return m_sent; }
    uint64_t outgoing_bytes() const { return m_outgoing_bytes; }
    size_t outgoing_count() const { return m_outgoing.size(); }

    // Extended mode: what this side raises, and what it has received.
    void request_answer() { ++m_requests_to_send; }
    void send_notice() { ++m_notices_to_send; }
    struct extended_counters {
        int answers_owed, requests_to_send, notices_to_send, received2, received4, received8;
        bool operator==(const extended_counters &) const = default;
    };
    extended_counters counters() const
    {
        return {m_answers_owed, m_requests_to_send, m_notices_to_send, m_received2, m_received4, m_received8};
    }

private:
    struct entry {
        netbuf bytes;
        netmt_packet_handled token;
    };
    bool sending_pending() const;
    void control_frame(netbuf &packet);

    rqueue_api *m_api;
    std::map<uint64_t, entry> m_outgoing;
    std::map<uint64_t, entry> m_incoming;
    uint64_t m_pushed = 0;
    uint64_t m_sent = 0;
    uint64_t m_received_state = 0;
    netbuf m_input;
    int m_reading_control = 0;
    bool m_extended;
    bool m_report_requested = false;
    uint64_t m_unreported_bytes = 0;
    int64_t m_last_report_time;
    int m_answers_owed = 0, m_requests_to_send = 0, m_notices_to_send = 0;
    int m_received2 = 0, m_received4 = 0, m_received8 = 0;
    uint64_t m_outgoing_bytes = 0;
    uint64_t m_max_data_frame = default_max_data_frame;
    uint64_t m_outgoing_cap = default_outgoing_cap;
};

} // namespace mirn
