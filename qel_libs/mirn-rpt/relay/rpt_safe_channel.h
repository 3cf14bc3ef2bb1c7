#pragma once
// rptSafeChannel: numbered sub-channels of packets to the peer program at the
// other end of the relay, kept across broken transports. Each transport is
// an rptChannel (seen through rptChannelLink) that the factory starts on a
// fresh relay service. When the transport below breaks, the owner's reconnect() makes the channel's thread fetch a new
// one from the factory; both sides prove the shared secret, tell each other
// how many packets they received, and every packet the peer has not
// acknowledged is sent again. Nothing acknowledged is resent, nothing
// unacknowledged is dropped.
//
// Packets wait whole in per-channel queues and are cut into 1024-byte
// fragments as they go out, once the peer of the current transport said it
// reassembles; the initial and control channels are never cut.
//
// Threads and locks: every public operation and every callback of the
// channel below holds the library's global lock for its whole run; sink callbacks
// are made with it held. The channel's own thread releases it only around
// fetching a transport, the pause before a new one and waiting for work.
// Once stopped the channel drops its sink and calls it no more; a fetch that
// is under way keeps the sink alive (uncalled) until the factory returns,
// since a factory may reach into the sink's owner.
//
// Bounds: the bytes waiting to be sent or acknowledged are counted
// (pending_bytes); past the cap send() throws mirn::exception "send" and
// keeps what is queued. A peer's fragments are reassembled up to a cap;
// past it the transport ends as a protocol error.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/relay/rpt_packet.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace mirn {

// Fetching a transport failed in a way the owner answers by reconnecting to
// the relay (status "broken" rather than "connect_failed").
class repeat_connect : public exception {
public:
    repeat_connect() : exception("repeat_connect") {}
};

// Opens a fresh transport with an rptChannel on it, started, whose sink is
// `sink`. May throw repeat_connect or anything else.
class rptChannelFactory {
public:
    virtual ~rptChannelFactory() = default;
    virtual object<rptChannelLink> get_channel(object<rptChannelSink> sink) = 0;
};

class rptSafeChannelSink {
public:
    virtual ~rptSafeChannelSink() = default;
    virtual const std::string &obj_tag() = 0;
    virtual void received(const netbuf &data) = 0;
    virtual void received_channel(int channel, const netbuf &data) = 0;
    virtual void channel_status(std::string status) = 0;
    virtual void queue_empty() = 0;
    virtual void channel_reinit() = 0;
};

class rptSafeChannel {
public:
    struct packet {
        uint64_t seq;
        int channel;
        netbuf data;
    };
    // Timing and bounds; the defaults are the product's, tests shrink them.
    struct options {
        std::function<int64_t()> clock; // ms; empty: xstd::get_ms_time
        int64_t reconnect_pause_ms = 2000;
        uint64_t pending_cap = 256ull << 20;
        uint64_t reassembly_cap = 64ull << 20;
    };

    rptSafeChannel(bool client_side, int control_channel, object<rptSafeChannelSink> sink);
    rptSafeChannel(bool client_side, int control_channel, object<rptSafeChannelSink> sink, options opts);
    ~rptSafeChannel();
    rptSafeChannel(const rptSafeChannel &) = delete;
    rptSafeChannel &operator=(const rptSafeChannel &) = delete;

    // The object must be held in an object<rptSafeChannel>: the thread
    // keeps it alive.
    void start(object<rptChannelFactory> factory, int initial_channel, const netbuf &initial_packet);
    void send(int channel, const netbuf &data);
    void reconnect();
    void stop(long timeout, bool clean);
    void secret_reveal(bool reveal);
    void secret_set(const std::map<std::string, std::string> &secrets);
    void secret_get(std::map<std::string, std::string> &secrets) const;
    void set_priority(int channel, int rank);

    // Bytes of queued and unacknowledged packets.
    uint64_t pending_bytes() const;
    int state() const;
    bool connected() const;
    size_t unacked_count() const;

    // The thread's round and the stop's check; public for the threads.
    bool run_round_();
    bool check_stop_(long deadline);

private:
    // A queued packet; `cut` once it is a fragment with its trailer.
    struct queued {
        netbuf data;
        bool cut;
    };
    class forwarder;
    friend class forwarder;
    void link_received_channel(uint64_t gen, int channel, const netbuf &data);
    void link_received(uint64_t gen, const netbuf &data);
    void link_broken(uint64_t gen);
    void link_queue_empty(uint64_t gen);

    void log(const std::string &text) const;
    void status(const std::string &text);
    void set_state(int s);
    int64_t now() const;
    void queue(int channel, const netbuf &data);
    void cut_front(std::deque<queued> &q);
    void handle_send_();
    bool ready_to_hand_over() const;
    bool cuts(int channel) const;
    void choose_only(int channel);
    void hand_over(int channel, netbuf packet, bool cut);
    bool has_queued() const;
    void wake_for_sending();
    void packet_sent_(int channel, netbuf data);
    void first_message(bool control);
    void handle_control(netbuf data);
    void send_control(netbuf msg);
    void send_init(bool with_challenge, const std::string &legacy);
    void send_auth2(const std::string &peer_challenge);
    void ack(uint64_t r);
    void session_connected(uint64_t r);
    void reset();
    void invalid_reconnect();
    void broken_();
    void install(object<rptChannelLink> link);
    void drop_unacked_front(uint64_t r, uint64_t *first);

    std::string tag;
    object<rptSafeChannelSink> sink;
    options opts;
    int state_ = 2;
    uint64_t rcount_time;
    uint64_t rcount_next = 10;
    uint64_t recv_count = 0;
    // A count of 0 from the peer means it lost its state only when it has
    // counted some of ours before, or when its "init" on this transport
    // said it restarted (a restarted client sends its saved challenge);
    // otherwise its first link may simply have died before anything of
    // ours reached it, and what we kept must go out again.
    uint64_t peer_counted = 0;
    bool peer_restarted = false;
    int control_channel;
    uint64_t send_seq = 0;
    object<rptChannelFactory> factory;
    object<rptChannelLink> channel;
    uint64_t channel_gen = 0;
    // Callbacks of the transport being fetched that came before it was
    // installed; replayed right after installing it.
    bool fetching = false;
    std::deque<std::function<void()>> early;
    bool first_packet_logged = false;
    int broken_count = 0;
    bool reconnect_restart = false;
    bool waiting_auth = false;
    bool new_transport = false;
    bool client_side;
    bool plain_peer = false;
    bool stopping = false;
    bool protocol2 = false;
    bool reveal_secret = false;
    bool adopt_secret = false;
    std::string challenge;
    std::string secret;
    std::string legacy_challenge;
    std::string secret_local;
    std::string secret_remote;
    bool fragmenter = false;
    std::map<int, netbuf> reassembly;
    uint64_t reassembly_bytes = 0;
    semaphore wake;
    std::map<int, std::deque<queued>> send_queues;
    std::map<int, std::set<int>> priorities;
    std::deque<packet> unacked;
    uint64_t queued_bytes = 0;
    uint64_t unacked_bytes = 0;
    int initial_channel = -1;
    netbuf initial_packet;
    int rr_cursor = 0;
    bool can_send = false;
    // Set while handle_send_ runs (a transport may report its drain from
    // inside the send).
    bool in_send_pass = false;
    bool connected_ = false;
};

// The tag a sent fragment carries: 0 whole packet, 1 more follows, 2 last.
netbuf safe_fragment(const netbuf &piece, int tag);

} // namespace mirn
