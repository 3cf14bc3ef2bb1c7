#include <mirn-rpt/relay/rpt_safe_channel.h>

#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/data/xstd_text.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <unistd.h>

namespace mirn {

namespace {

constexpr size_t fragment_size = 1024;

struct glock {
    glock() { mirn_lock(); }
    ~glock() { mirn_unlock(); }
    glock(const glock &) = delete;
    glock &operator=(const glock &) = delete;
};

// This thread is inside one of a channel's operations (they nest through
// the recursive global lock): a drain reported from in there must not start
// a send step in the middle of what that operation is doing.
thread_local const void *t_inside = nullptr;

struct entry {
    glock g;
    const void *saved;
    explicit entry(const void *channel) : saved(t_inside) { t_inside = channel; }
    ~entry() { t_inside = saved; }
    entry(const entry &) = delete;
    entry &operator=(const entry &) = delete;
};

struct gunlock {
    gunlock() { mirn_unlock(); }
    ~gunlock() { mirn_lock(); }
    gunlock(const gunlock &) = delete;
    gunlock &operator=(const gunlock &) = delete;
};

std::string pop_name(netbuf &p)
{
    int64_t length = packet_pop_signed(p, int(sizeof(long)));
    if (length < 0 || uint64_t(length) > packet_size(p))
        packet_throw_parse();
    std::string name;
    packet_pop_bytes(p, size_t(length), name);
    return name;
}

template <class T>
T pop(netbuf &p)
{
    T v{};
    mirn_packet<T>::pop(p, v);
    return v;
}

std::atomic<int> sc_sequence{0};

} // namespace

namespace {

std::string fragment_trailer(int tag)
{
    netbuf trailer;
    mirn_packet<int>::push(trailer, tag);
    netbuf bytes;
    mirn_packet<netbuf>::push(bytes, trailer);
    return bytes.to_string();
}

} // namespace

netbuf safe_fragment(const netbuf &piece, int tag)
{
    // The three trailers a fragment can carry are fixed bytes, made once;
    // every fragment then costs one append instead of two packets.
    static const std::string trailers[3] = {fragment_trailer(0), fragment_trailer(1), fragment_trailer(2)};
    const std::string t = tag >= 0 && tag <= 2 ? trailers[tag] : fragment_trailer(tag);
    netbuf out(piece);
    out.append(t.data(), int(t.size()));
    return out;
}

class sc_thread : public thread {
public:
    explicit sc_thread(object<rptSafeChannel> owner) : thread(true, "", 0), m_owner(std::move(owner)) { detach(); }

protected:
    void run() override
    {
        while (m_owner->run_round_()) {
        }
    }

private:
    object<rptSafeChannel> m_owner;
};

class rsc_stop : public thread {
public:
    rsc_stop(object<rptSafeChannel> owner, long deadline)
        : thread(true, "", 0), m_owner(std::move(owner)), m_deadline(deadline)
    {
        detach();
    }

protected:
    void run() override
    {
        try {
            while (!m_owner->check_stop_(m_deadline))
                usleep(100000);
        } catch (...) {
        }
    }

private:
    object<rptSafeChannel> m_owner;
    long m_deadline;
};

// Each fetched transport gets its own forwarder; the channel listens only to
// the forwarder of its current transport, so a dropped transport that is
// still running cannot feed it.
class rptSafeChannel::forwarder : public rptChannelSink {
public:
    forwarder(object<rptSafeChannel> owner, uint64_t gen) : m_owner(std::move(owner)), m_gen(gen) {}
    // The owner handle is set once and lives as long as the forwarder, which
    // its caller pins for the call: the owner needs no pin of its own.
    void received_channel(int channel, const netbuf &data) override { owner()->link_received_channel(m_gen, channel, data); }
    void received(const netbuf &data) override { owner()->link_received(m_gen, data); }
    const std::string &obj_tag() override { return owner()->tag; }
    void broken() override { owner()->link_broken(m_gen); }
    void queue_empty() override { owner()->link_queue_empty(m_gen); }

private:
    rptSafeChannel *owner() const { return m_owner.get(); }
    const object<rptSafeChannel> m_owner;
    uint64_t m_gen;
};

rptSafeChannel::rptSafeChannel(bool client_side, int control_channel, object<rptSafeChannelSink> sink)
    : rptSafeChannel(client_side, control_channel, std::move(sink), options{})
{}

rptSafeChannel::rptSafeChannel(bool client_side_, int control_channel_, object<rptSafeChannelSink> sink_, options o)
    : sink(std::move(sink_)), opts(std::move(o)), control_channel(control_channel_), client_side(client_side_),
      wake(0x7fffffff, 1)
{
    tag = sink->obj_tag() + " SC" + std::to_string(sc_sequence++);
    rcount_time = uint64_t(now());
}

rptSafeChannel::~rptSafeChannel() = default;

int64_t rptSafeChannel::now() const
{
    return opts.clock ? opts.clock() : xstd::get_ms_time();
}

void rptSafeChannel::log(const std::string &text) const
{
    fmt_dbg("SC", true, &tag).fmt_verbose("%1%", text);
}

void rptSafeChannel::status(const std::string &text)
{
    if (!sink) {
        log(format("channel_status [%1%], but no event sink to receive...", text));
        return;
    }
    log(format("channel_status [%1%]", text));
    sink->channel_status(text);
}

void rptSafeChannel::set_state(int s)
{
    if (s != state_)
        log(format("switching state: %1% -> %2%", state_, s));
    state_ = s;
}

void rptSafeChannel::start(object<rptChannelFactory> f, int initial, const netbuf &packet)
{
    entry l(this);
    initial_channel = initial;
    initial_packet = packet;
    priorities[-100001].insert(control_channel);
    priorities[-100000].insert(initial_channel);
    waiting_auth = false;
    new_transport = false;
    plain_peer = false;
    fragmenter = false;
    factory = std::move(f);
    new sc_thread(object<rptSafeChannel>(this));
}

void rptSafeChannel::queue(int ch, const netbuf &data)
{
    queued_bytes += uint64_t(data.size());
    send_queues[ch].push_back(queued{data, false});
}

void rptSafeChannel::cut_front(std::deque<queued> &q)
{
    if (size_t(q.front().data.size()) <= fragment_size) {
        // One fragment: it takes the packet's place.
        queued &front = q.front();
        const uint64_t before = uint64_t(front.data.size());
        front.data = safe_fragment(front.data, 0);
        front.cut = true;
        queued_bytes += uint64_t(front.data.size()) - before;
        return;
    }
    netbuf data = q.front().data;
    q.pop_front();
    queued_bytes -= uint64_t(data.size());
    std::deque<queued> pieces;
    for (int off = 0; off < data.size(); off += int(fragment_size)) {
        bool last = off + int(fragment_size) >= data.size();
        pieces.push_back(queued{safe_fragment(netbuf(data, off, int(fragment_size)), last ? 2 : 1), true});
    }
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        queued_bytes += uint64_t(it->data.size());
        q.push_front(std::move(*it));
    }
}

void rptSafeChannel::send(int ch, const netbuf &data)
{
    entry l(this);
    if (queued_bytes + unacked_bytes + uint64_t(data.size()) > opts.pending_cap)
        throw exception::function("send");
    if (send_queues.empty() && initial_packet.empty() && !in_send_pass && ready_to_hand_over() &&
        (!cuts(ch) || size_t(data.size()) <= fragment_size)) {
        // Nothing waits before it and the transport takes one packet now:
        // the send step would pick this very packet, so it goes out without
        // a trip through the queues.
        choose_only(ch);
        const bool cut = cuts(ch);
        hand_over(ch, cut ? safe_fragment(data, 0) : data, cut);
        wake_for_sending();
        return;
    }
    // Whole packets wait in the queues and are cut when they go out: only
    // then is it known whether the peer of this transport reassembles.
    queue(ch, data);
    handle_send_();
    wake_for_sending();
}

bool rptSafeChannel::ready_to_hand_over() const
{
    return can_send && state_ == 1 && !new_transport && !waiting_auth && channel;
}

bool rptSafeChannel::cuts(int ch) const
{
    return fragmenter && ch != initial_channel && ch != control_channel;
}

void rptSafeChannel::choose_only(int ch)
{
    // The send step's choice when `ch` is the only queued channel: a ranked
    // channel wins at once; otherwise the cursor moves as the walk over the
    // queued channels would move it.
    for (auto &rank : priorities)
        if (rank.second.count(ch))
            return;
    const int c = rr_cursor++;
    if (ch < c)
        rr_cursor = ch + 1;
}

void rptSafeChannel::hand_over(int ch, netbuf p, bool cut)
{
    in_send_pass = true;
    try {
        can_send = false;
        channel->send(ch, p);
    } catch (std::exception &) {
        in_send_pass = false;
        // As if it had been queued: a packet whose send failed waits for
        // the next transport.
        queued_bytes += uint64_t(p.size());
        send_queues[ch].push_front(queued{std::move(p), cut});
        log("calling broken");
        broken_();
        return;
    }
    if (!plain_peer)
        packet_sent_(ch, std::move(p));
    in_send_pass = false;
    // A drain reported from inside the send: the queues may have filled
    // meanwhile (a sink that sends from a callback).
    if (can_send)
        handle_send_();
}

bool rptSafeChannel::has_queued() const
{
    return !send_queues.empty() || !initial_packet.empty();
}

void rptSafeChannel::wake_for_sending()
{
    // The thread's round only sends what is still queued: a packet that
    // already went out needs no round, and a wake-up per packet would make
    // the thread fight every sender for the global lock. A drain reported
    // from inside a send needs none either: that send pass goes on by
    // itself. Nor does a packet behind one whose drain is still due: that
    // drain hands it over where it is noticed.
    if (has_queued() && !in_send_pass && !(channel && !can_send))
        wake.post();
}

void rptSafeChannel::handle_send_()
{
    const bool outer = !in_send_pass;
    in_send_pass = true;
    struct pass_end {
        bool &flag;
        bool outer;
        ~pass_end()
        {
            if (outer)
                flag = false;
        }
    } end{in_send_pass, outer};
    try {
        do {
            if (!can_send || state_ != 1 || new_transport || waiting_auth || !channel)
                return;
            if (!initial_packet.empty()) {
                // Channel and length only: a packet may carry anything.
                log(format("sending initial packet, %1%:[%2% bytes]", initial_channel, initial_packet.size()));
                netbuf p = initial_packet;
                channel->send(initial_channel, p);
                packet_sent_(initial_channel, p);
                initial_packet.clear();
                if (!channel)
                    return;
            }
            if (send_queues.empty())
                return;
            int chosen = 0;
            bool found = false;
            for (auto &rank : priorities) {
                for (int c : rank.second) {
                    if (send_queues.count(c)) {
                        chosen = c;
                        found = true;
                        break;
                    }
                }
                if (found)
                    break;
            }
            if (!found) {
                int c = rr_cursor++;
                auto it = send_queues.lower_bound(c);
                if (it == send_queues.end()) {
                    it = send_queues.begin();
                    rr_cursor = it->first + 1;
                }
                chosen = it->first;
            }
            can_send = false;
            auto &q = send_queues[chosen];
            if (fragmenter && !q.front().cut && chosen != initial_channel && chosen != control_channel)
                cut_front(q);
            netbuf p = q.front().data;
            channel->send(chosen, p);
            q.pop_front();
            queued_bytes -= uint64_t(p.size());
            if (q.empty())
                send_queues.erase(chosen);
            if (!plain_peer)
                packet_sent_(chosen, std::move(p));
        } while (can_send);
    } catch (std::exception &) {
        log("calling broken");
        broken_();
    }
}

void rptSafeChannel::packet_sent_(int ch, netbuf data)
{
    ++send_seq;
    unacked_bytes += uint64_t(data.size());
    unacked.push_back(packet{send_seq, ch, std::move(data)});
}

void rptSafeChannel::drop_unacked_front(uint64_t r, uint64_t *first)
{
    while (!unacked.empty() && unacked.front().seq <= r) {
        if (first && *first == 0)
            *first = unacked.front().seq;
        unacked_bytes -= uint64_t(unacked.front().data.size());
        unacked.pop_front();
    }
}

void rptSafeChannel::first_message(bool control)
{
    if (!new_transport)
        return;
    plain_peer = !control;
    wake.post();
    log(format("connection initialized: old=%1%", plain_peer));
    if (plain_peer) {
        unacked.clear();
        unacked_bytes = 0;
    }
    new_transport = false;
}

void rptSafeChannel::link_received_channel(uint64_t gen, int ch, const netbuf &data)
{
    entry l(this);
    if (gen != channel_gen)
        return;
    if (fetching && !channel) {
        early.push_back([this, gen, ch, data] { link_received_channel(gen, ch, data); });
        return;
    }
    if (ch == control_channel) {
        first_message(true);
        if (!sink || !channel)
            return;
        handle_control(data);
        return;
    }
    first_message(false);
    if (!sink || !channel)
        return;
    ++recv_count;
    netbuf pkt = data;
    bool deliver = true;
    if (fragmenter && ch != initial_channel) {
        netbuf trailer;
        mirn_packet<netbuf>::pop(pkt, trailer);
        int t = pop<int>(trailer);
        if (t == 1) {
            reassembly_bytes += uint64_t(pkt.size());
            if (reassembly_bytes > opts.reassembly_cap) {
                log("protocol error - fragments over the reassembly limit");
                reassembly.clear();
                reassembly_bytes = 0;
                throw exception::function("received_channel");
            }
            reassembly[ch].append(pkt);
            deliver = false;
        } else if (t == 2) {
            auto it = reassembly.find(ch);
            if (it != reassembly.end()) {
                reassembly_bytes -= uint64_t(it->second.size());
                it->second.append(pkt);
                pkt = it->second;
                reassembly.erase(it);
            }
        }
    }
    if (deliver) {
        if (waiting_auth) {
            log("protocol error - waiting for auth packet normal packet received");
            invalid_reconnect();
            return;
        }
        if (!first_packet_logged) {
            first_packet_logged = true;
            log(format("first packet %1%:[%2% bytes]", ch, pkt.size()));
        }
        sink->received_channel(ch, pkt);
    }
    if (!channel)
        return;
    int64_t t = now();
    if (rcount_next == recv_count || (rcount_next < recv_count + 1000 && t - int64_t(rcount_time) > 2999)) {
        rcount_time = uint64_t(t);
        rcount_next = recv_count + 1000;
        log(format("sending rcount %1%", recv_count));
        netbuf m;
        mirn_packet<unsigned long long>::push(m, (unsigned long long)recv_count);
        mirn_packet<const char *>::push(m, "rcount");
        send_control(m);
    }
}

void rptSafeChannel::send_control(netbuf msg)
{
    if (channel)
        channel->send(control_channel, msg);
}

void rptSafeChannel::send_init(bool with_challenge, const std::string &legacy)
{
    netbuf m;
    if (with_challenge)
        mirn_packet<std::string>::push(m, challenge);
    mirn_packet<bool>::push(m, true);
    mirn_packet<std::string>::push(m, legacy);
    mirn_packet<bool>::push(m, true);
    mirn_packet<unsigned long long>::push(m, (unsigned long long)recv_count);
    mirn_packet<const char *>::push(m, "init");
    send_control(m);
}

void rptSafeChannel::send_auth2(const std::string &peer_challenge)
{
    std::string proof;
    if (peer_challenge.size() >= 16 && !secret.empty())
        proof = get_md5(secret + peer_challenge);
    else
        log("no challange");
    netbuf m;
    mirn_packet<std::string>::push(m, reveal_secret ? secret : std::string());
    mirn_packet<std::string>::push(m, proof);
    mirn_packet<unsigned long long>::push(m, (unsigned long long)recv_count);
    mirn_packet<const char *>::push(m, "auth2");
    send_control(m);
}

void rptSafeChannel::ack(uint64_t r)
{
    log(format("rcount = %1%", r));
    reconnect_restart = false;
    peer_counted = std::max(peer_counted, r);
    drop_unacked_front(r, nullptr);
}

void rptSafeChannel::session_connected(uint64_t r)
{
    peer_counted = std::max(peer_counted, r);
    uint64_t first = 0;
    drop_unacked_front(r, &first);
    if (first)
        log(format("deleted already send packets %1%-%2%", first, r));
    if (!unacked.empty() && channel) {
        log(format("resending unsent packets %1%-%2%", unacked.front().seq, unacked.back().seq));
        auto link = channel;
        for (auto &p : unacked)
            link->send(p.channel, p.data);
        log("done");
    }
    connected_ = true;
    rcount_time = uint64_t(now());
    status("session_connect");
}

void rptSafeChannel::reset()
{
    recv_count = 0;
    peer_counted = 0;
    send_seq = 0;
    rcount_next = 10;
    unacked.clear();
    unacked_bytes = 0;
    send_queues.clear();
    queued_bytes = 0;
    reassembly.clear();
    reassembly_bytes = 0;
}

void rptSafeChannel::invalid_reconnect()
{
    unacked.clear();
    unacked_bytes = 0;
    status("invalid_reconnect");
    channel.reset();
    ++channel_gen;
}

void rptSafeChannel::broken_()
{
    log("broken()");
    connected_ = false;
    ++broken_count;
    wake.post();
    if (channel) {
        std::ostringstream id;
        id << std::hex << reinterpret_cast<uintptr_t>(channel.raw());
        log(format("destroying broken transport %1%", id.str()));
        channel.reset();
        ++channel_gen;
    }
}

void rptSafeChannel::handle_control(netbuf m)
{
    std::string name = pop_name(m);
    if (name == "rcount") {
        ack(pop<unsigned long long>(m));
        return;
    }
    if (name == "auth2") {
        if (!protocol2) {
            log(format("not protocol2 for: %1%", name));
            return;
        }
        if (!waiting_auth) {
            log("not waiting for reconnect");
            invalid_reconnect();
            return;
        }
        reconnect_restart = false;
        waiting_auth = false;
        uint64_t r = pop<unsigned long long>(m);
        std::string proof = pop<std::string>(m);
        std::string revealed = pop<std::string>(m);
        if (adopt_secret) {
            adopt_secret = false;
            // A desk always reveals a full secret; an empty one would let
            // anybody resume this session later.
            if (revealed.empty()) {
                log("peer revealed an empty secret");
                invalid_reconnect();
                return;
            }
            secret = secret_remote = secret_local = revealed;
        }
        wake.post();
        bool ok;
        if (reveal_secret) {
            reveal_secret = false;
            ok = true;
        } else {
            ok = !secret.empty() && same_proof(proof, get_md5(secret + challenge));
        }
        log(format("auth2 %1% remote %2%(l=%3%)", ok, r, recv_count));
        if (!ok) {
            invalid_reconnect();
            return;
        }
        if (r == 0 && recv_count != 0 && (peer_counted != 0 || peer_restarted)) {
            log("remote reconnecting");
            reset();
            if (sink)
                sink->channel_reinit();
        }
        session_connected(r);
        return;
    }
    if (name == "auth") {
        if (protocol2) {
            log(format("not protocol2 for: %1%", name));
            invalid_reconnect();
            return;
        }
        if (!waiting_auth) {
            log("not waiting for auth");
            invalid_reconnect();
            return;
        }
        std::string proof = pop<std::string>(m);
        bool ok = !secret_local.empty() && !legacy_challenge.empty() &&
                  same_proof(proof, get_md5(secret_local + legacy_challenge));
        log(format("authenticated = %1%", ok));
        if (ok) {
            wake.post();
            waiting_auth = false;
        } else {
            invalid_reconnect();
        }
        return;
    }
    if (name != "init")
        return;
    if (protocol2) {
        log(format("not protocol2 for: %1%", name));
        invalid_reconnect();
        return;
    }
    uint64_t r = pop<unsigned long long>(m);
    bool frag = false, vint = false;
    std::string legacy, peer_challenge;
    try {
        frag = pop<bool>(m);
        legacy = pop<std::string>(m);
        vint = pop<bool>(m);
        peer_challenge = pop<std::string>(m);
    } catch (std::exception &) {
        // An older peer's shorter "init": what is missing stays off or empty.
    }
    fragmenter = frag;
    if (fragmenter)
        log("using packet fragmenter");
    if (!legacy.empty())
        log("channel secret auth sent");
    peer_restarted = !legacy.empty();
    if (!peer_challenge.empty()) {
        log(format("init2 %1%", xstd::hexcode(peer_challenge)));
        if (!client_side) {
            log("client sent init");
            send_init(true, "");
        } else {
            log("desk sent init");
        }
        if (vint) {
            log("channel vint sent");
            if (channel)
                channel->set_vint();
        }
        protocol2 = true;
        waiting_auth = true;
        send_auth2(peer_challenge);
        return;
    }
    log(format("init remote rcount %1%(l=%2%) - reconnect %3%, our reconnect_restart %4%", r, recv_count,
               !legacy.empty(), reconnect_restart));
    if (!legacy.empty()) {
        bool mess = false;
        if (r != 0) {
            log("remote sent secret but has rcount greater than zero");
            mess = true;
        } else if (recv_count == 0 && reconnect_restart) {
            log("remote is reconnecting but we have also reconnect zero");
            mess = true;
        }
        if (mess) {
            log("try getting out of this mess");
            invalid_reconnect();
            return;
        }
        log("remote reconnecting");
        reset();
        r = 0;
    }
    if (!client_side) {
        bool sec = recv_count == 0 && reconnect_restart && legacy.empty();
        log(format("client sent init, sending back init & rcount %1% & sec %2%", recv_count, sec));
        if (sec) {
            legacy_challenge = challenge;
            waiting_auth = true;
            r = 0;
        }
        send_init(false, sec ? legacy_challenge : std::string());
    } else {
        log("desk sent init");
    }
    if (vint) {
        log("channel vint sent");
        if (channel)
            channel->set_vint();
    }
    if (!legacy.empty()) {
        log("sending reconnect auth");
        netbuf a;
        mirn_packet<std::string>::push(a, get_md5(secret_remote + legacy));
        mirn_packet<const char *>::push(a, "auth");
        send_control(a);
        if (sink)
            sink->channel_reinit();
    }
    session_connected(r);
}

void rptSafeChannel::link_received(uint64_t gen, const netbuf &data)
{
    entry l(this);
    if (gen != channel_gen)
        return;
    if (fetching && !channel) {
        early.push_back([this, gen, data] { link_received(gen, data); });
        return;
    }
    if (new_transport)
        wake.post();
    new_transport = false;
    plain_peer = true;
    unacked.clear();
    unacked_bytes = 0;
    send_queues.clear();
    queued_bytes = 0;
    initial_packet.clear();
    if (sink)
        sink->received(data);
}

void rptSafeChannel::link_broken(uint64_t gen)
{
    entry l(this);
    if (gen != channel_gen)
        return;
    if (fetching && !channel) {
        early.push_back([this, gen] { link_broken(gen); });
        return;
    }
    broken_();
}

void rptSafeChannel::link_queue_empty(uint64_t gen)
{
    const bool nested = t_inside == this;
    entry l(this);
    if (gen != channel_gen)
        return;
    if (fetching && !channel) {
        early.push_back([this, gen] { link_queue_empty(gen); });
        return;
    }
    can_send = true;
    // The next packet goes out here, on the thread that noticed the drain,
    // rather than on the channel's thread after one more wake-up. A drain
    // reported from inside one of this channel's own operations (a send to
    // the transport below reports it at once) only marks the transport
    // ready: a send pass goes on by itself, a second one would hand over
    // the packet being sent once more, and the control steps finish before
    // the thread's next round sends.
    if (!nested)
        handle_send_();
    wake_for_sending();
    if (sink)
        sink->queue_empty();
}

void rptSafeChannel::install(object<rptChannelLink> link)
{
    channel = std::move(link);
    can_send = true;
    std::ostringstream id;
    id << std::hex << reinterpret_cast<uintptr_t>(channel.raw());
    log(format("new transport %1%", id.str()));
    set_state(1);
    new_transport = true;
    protocol2 = false;
    peer_restarted = false;
    legacy_challenge.clear();
    challenge = get_challenge(32);
    if (client_side) {
        log(format("sending init & rcount %1% to desk (reconnect restart %2%)", recv_count, reconnect_restart));
        if (recv_count == 0 && !secret_remote.empty() && reconnect_restart) {
            log("client is reconnecting");
            legacy_challenge = challenge;
            send_init(true, legacy_challenge);
            waiting_auth = true;
        } else {
            send_init(true, "");
        }
    }
    status("connected");
}

bool rptSafeChannel::run_round_()
{
    wake.wait();
    // Holds the sink while a transport is fetched: a factory may call into
    // the sink's owner (a session's factory holds the session by a plain
    // pointer), and a stop meanwhile drops the channel's own hold. Declared
    // before the lock, so a last release runs outside it.
    object<rptSafeChannelSink> sink_during_fetch;
    entry l(this);
    try {
        if (state_ == -1) {
            log("channel stopped, exiting...");
            return false;
        }
        if (broken_count > 0) {
            --broken_count;
            throw exception::function("run");
        }
        if (channel && (state_ == 0 || state_ == 2)) {
            std::ostringstream id;
            id << std::hex << reinterpret_cast<uintptr_t>(channel.raw());
            log(format("stopping current transport %1%", id.str()));
            auto link = std::move(channel);
            channel.reset();
            ++channel_gen;
            link->stop();
            link.reset();
            {
                // The pause must not stall every other relay callback.
                gunlock u;
                usleep(useconds_t(opts.reconnect_pause_ms * 1000));
            }
            throw exception::function("run");
        }
        if (state_ == 0)
            return true;
        if (!channel) {
            try {
                log("getting fresh channel");
                uint64_t gen = ++channel_gen;
                object<rptChannelSink> fwd(new forwarder(object<rptSafeChannel>(this), gen));
                auto f = factory;
                if (!f)
                    throw exception::function("get_channel");
                object<rptChannelLink> link;
                early.clear();
                fetching = true;
                sink_during_fetch = sink;
                try {
                    gunlock u;
                    link = f->get_channel(fwd);
                } catch (...) {
                    fetching = false;
                    early.clear();
                    throw;
                }
                fetching = false;
                if (state_ == -1 || gen != channel_gen) {
                    if (link)
                        link->stop();
                    return state_ != -1;
                }
                if (!link)
                    throw exception::function("get_channel");
                install(std::move(link));
                // What the peer sent while the transport was being fetched.
                while (!early.empty() && gen == channel_gen) {
                    auto event = std::move(early.front());
                    early.pop_front();
                    event();
                }
                early.clear();
            } catch (repeat_connect &) {
                // A stop that came during the fetch stands: the thread ends.
                if (state_ == -1)
                    return false;
                set_state(0);
                wake.post();
                status("broken");
                return true;
            } catch (std::exception &) {
                if (state_ == -1)
                    return false;
                set_state(0);
                status("connect_failed");
                return true;
            }
        }
        handle_send_();
    } catch (std::exception &) {
        bool was_broken = state_ != 0;
        log(format("exception occured: state=%1%, broken=%2%", state_, was_broken));
        set_state(0);
        wake.post();
        if (was_broken)
            status("broken");
    }
    return true;
}

void rptSafeChannel::reconnect()
{
    entry l(this);
    log("reconnect()");
    set_state(2);
    wake.post();
}

void rptSafeChannel::stop(long timeout, bool clean)
{
    entry l(this);
    log(format("stop(), stopping=%1% clean=%2%", stopping, clean));
    if (clean) {
        send_queues.clear();
        queued_bytes = 0;
    }
    if (!stopping) {
        stopping = true;
        new rsc_stop(object<rptSafeChannel>(this), long(relative_time_t()) + timeout);
    }
}

bool rptSafeChannel::check_stop_(long deadline)
{
    entry l(this);
    if (long(relative_time_t()) <= deadline && !send_queues.empty())
        return false;
    set_state(-1);
    wake.post();
    if (channel) {
        auto link = std::move(channel);
        channel.reset();
        ++channel_gen;
        link->stop();
    }
    status("stopped");
    factory.reset();
    sink.reset();
    return true;
}

void rptSafeChannel::secret_reveal(bool reveal)
{
    entry l(this);
    reveal_secret = reveal;
    adopt_secret = !reveal;
    if (!reveal) {
        secret_remote.clear();
        secret_local.clear();
        secret.clear();
    } else if (secret.empty()) {
        secret = get_challenge(32);
        secret_local = secret_remote = secret;
    }
}

void rptSafeChannel::secret_set(const std::map<std::string, std::string> &secrets)
{
    entry l(this);
    auto value = [&](const char *key) {
        auto it = secrets.find(key);
        return it == secrets.end() ? std::string() : it->second;
    };
    std::string local = value("secret_local"), remote = value("secret_remote");
    if (!local.empty() && !remote.empty()) {
        log("using restart&reconnect secrets");
        secret = secret_local = local;
        secret_remote = remote;
        reconnect_restart = true;
        reveal_secret = false;
        adopt_secret = false;
    } else {
        secret_reveal(!client_side);
    }
}

void rptSafeChannel::secret_get(std::map<std::string, std::string> &secrets) const
{
    glock l;
    secrets["secret_local"] = secret_local;
    secrets["secret_remote"] = secret_remote;
}

void rptSafeChannel::set_priority(int ch, int rank)
{
    entry l(this);
    priorities[rank].insert(ch);
}

uint64_t rptSafeChannel::pending_bytes() const
{
    glock l;
    return queued_bytes + unacked_bytes;
}

int rptSafeChannel::state() const
{
    glock l;
    return state_;
}

bool rptSafeChannel::connected() const
{
    glock l;
    return connected_;
}

size_t rptSafeChannel::unacked_count() const
{
    glock l;
    return unacked.size();
}

} // namespace mirn
