#include <mirn-rpt/relay/rpt_safe_channel.h>

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>

#include "../net/net_test_support.h"
#include "relay_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;

// One lock and signal for every fake below, so a test waits on any of them.
// Each fake shares it: a channel's thread may still stop a late link after
// the test has seen "stopped" and gone.
struct hub : std::enable_shared_from_this<hub> {
    // Recursive, so a condition may use the fakes' own accessors.
    std::recursive_mutex m;
    std::condition_variable_any cv;
    // The channels' clock, which the tests move.
    std::atomic<int64_t> clock_ms{1000000};
    bool wait_for(const std::function<bool()> &ready, int ms = 10000)
    {
        std::unique_lock<std::recursive_mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }
};

struct sent_packet {
    int channel;
    std::string bytes;
};

class fake_link : public mirn::rptChannelLink {
public:
    explicit fake_link(hub &h) : h(h), keep(h.shared_from_this()) {}
    void send(int channel, const netbuf &data) override
    {
        std::function<void()> after;
        {
            std::lock_guard<std::recursive_mutex> l(h.m);
            if (fail_send)
                throw mirn::exception("send fails");
            sent.push_back({channel, data.to_string()});
            senders.push_back(std::this_thread::get_id());
            after = on_send;
            h.cv.notify_all();
        }
        if (after)
            after();
    }
    void stop() override
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        ++stops;
        h.cv.notify_all();
    }
    void set_vint() override { vint = true; }
    std::vector<sent_packet> on(int channel)
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        std::vector<sent_packet> out;
        for (auto &p : sent)
            if (p.channel == channel)
                out.push_back(p);
        return out;
    }
    size_t count()
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        return sent.size();
    }

    hub &h;
    std::shared_ptr<hub> keep;
    std::vector<sent_packet> sent;
    std::vector<std::thread::id> senders;
    // Runs after each send, outside the hub lock (a transport that reports
    // its drain from inside the send).
    std::function<void()> on_send;
    int stops = 0;
    bool fail_send = false;
    std::atomic<bool> vint{false};
};

class fake_factory : public mirn::rptChannelFactory {
public:
    explicit fake_factory(hub &h) : h(h), keep(h.shared_from_this()) {}
    object<mirn::rptChannelLink> get_channel(object<mirn::rptChannelSink> sink) override
    {
        // Outside the hub lock: the channel takes the global lock first.
        if (during_fetch)
            during_fetch(sink);
        std::lock_guard<std::recursive_mutex> l(h.m);
        if (fail == 1)
            throw mirn::repeat_connect();
        if (fail == 2)
            throw mirn::exception("no relay");
        links.push_back(new fake_link(h));
        sinks.push_back(sink);
        held.emplace_back(links.back()); // the test reads links the channel dropped
        h.cv.notify_all();
        return held.back();
    }
    std::vector<object<mirn::rptChannelLink>> held;
    hub &h;
    std::shared_ptr<hub> keep;
    std::vector<fake_link *> links;
    std::vector<object<mirn::rptChannelSink>> sinks;
    int fail = 0;
    // What the peer sends while get_channel has not returned yet.
    std::function<void(object<mirn::rptChannelSink>)> during_fetch;
};

class fake_sink : public mirn::rptSafeChannelSink {
public:
    explicit fake_sink(hub &h) : h(h), keep(h.shared_from_this()) {}
    const std::string &obj_tag() override { return name; }
    void received(const netbuf &data) override { note("raw:" + data.to_string()); }
    void received_channel(int channel, const netbuf &data) override
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        packets.push_back({channel, data.to_string()});
        h.cv.notify_all();
    }
    void channel_status(std::string status) override { note(status); }
    void queue_empty() override {}
    void channel_reinit() override { note("reinit"); }
    void note(const std::string &s)
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        statuses.push_back(s);
        h.cv.notify_all();
    }
    // How often the status came so far (the channel's thread may still add).
    long count_of(const std::string &s)
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        return long(std::count(statuses.begin(), statuses.end(), s));
    }
    bool no_packets()
    {
        std::lock_guard<std::recursive_mutex> l(h.m);
        return packets.empty();
    }
    bool wait_for_count(const std::string &s, long n, hub &)
    {
        return h.wait_for([&] { return std::count(statuses.begin(), statuses.end(), s) >= n; });
    }
    bool saw(const std::string &s)
    {
        return h.wait_for([&] { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); });
    }
    hub &h;
    std::shared_ptr<hub> keep;
    std::string name = "test";
    std::vector<std::string> statuses;
    std::vector<sent_packet> packets;
};

// The control messages as the peer writes them.
netbuf msg_init(const std::string *challenge, const std::string &legacy, uint64_t count)
{
    netbuf m;
    if (challenge)
        mirn_packet<std::string>::push(m, *challenge);
    mirn_packet<bool>::push(m, true);
    mirn_packet<std::string>::push(m, legacy);
    mirn_packet<bool>::push(m, true);
    mirn_packet<unsigned long long>::push(m, (unsigned long long)count);
    mirn_packet<const char *>::push(m, "init");
    return m;
}

netbuf msg_auth2(const std::string &revealed, const std::string &proof, uint64_t count)
{
    netbuf m;
    mirn_packet<std::string>::push(m, revealed);
    mirn_packet<std::string>::push(m, proof);
    mirn_packet<unsigned long long>::push(m, (unsigned long long)count);
    mirn_packet<const char *>::push(m, "auth2");
    return m;
}

netbuf msg_rcount(uint64_t count)
{
    netbuf m;
    mirn_packet<unsigned long long>::push(m, (unsigned long long)count);
    mirn_packet<const char *>::push(m, "rcount");
    return m;
}

netbuf msg_auth(const std::string &proof)
{
    netbuf m;
    mirn_packet<std::string>::push(m, proof);
    mirn_packet<const char *>::push(m, "auth");
    return m;
}

std::string name_of(const std::string &bytes)
{
    netbuf m = netbuf::from_string(bytes);
    int64_t n = mirn::packet_pop_signed(m, 8);
    std::string name;
    mirn::packet_pop_bytes(m, size_t(n), name);
    return name;
}

// The count right after the name, as in "rcount" and "init".
uint64_t read_init_count(const std::string &bytes)
{
    netbuf m = netbuf::from_string(bytes);
    int64_t n = mirn::packet_pop_signed(m, 8);
    std::string name;
    mirn::packet_pop_bytes(m, size_t(n), name);
    unsigned long long c;
    mirn_packet<unsigned long long>::pop(m, c);
    return c;
}

// The fields of an "init" the channel sent: challenge, legacy, count.
struct init_fields {
    std::string challenge, legacy;
    uint64_t count = 0;
};
init_fields read_init(const std::string &bytes)
{
    netbuf m = netbuf::from_string(bytes);
    int64_t n = mirn::packet_pop_signed(m, 8);
    std::string name;
    mirn::packet_pop_bytes(m, size_t(n), name);
    init_fields f;
    unsigned long long c;
    bool b;
    mirn_packet<unsigned long long>::pop(m, c);
    f.count = c;
    mirn_packet<bool>::pop(m, b);
    mirn_packet<std::string>::pop(m, f.legacy);
    mirn_packet<bool>::pop(m, b);
    if (mirn::packet_size(m))
        mirn_packet<std::string>::pop(m, f.challenge);
    return f;
}

struct SafeChannelTest : ::testing::Test {
    void SetUp() override { net_test::library(); }
    void TearDown() override
    {
        if (sc) {
            sc->stop(0, true);
            EXPECT_TRUE(sink->saw("stopped"));
        }
    }

    // Starts a side; returns once its first transport is installed.
    void begin(bool client, std::map<std::string, std::string> secrets = {}, int factory_fails = 0)
    {
        sink = new fake_sink(h);
        sink_obj = object<mirn::rptSafeChannelSink>(sink);
        factory = new fake_factory(h);
        factory_obj = object<mirn::rptChannelFactory>(factory);
        factory->fail = factory_fails;
        factory->during_fetch = during_fetch;
        mirn::rptSafeChannel::options o;
        o.clock = [keep = shared_hub] { return keep->clock_ms.load(); };
        o.reconnect_pause_ms = pause_ms;
        o.pending_cap = cap;
        o.reassembly_cap = reassembly_cap;
        sc = object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(client, -2, sink_obj, o));
        sc->secret_set(secrets);
        sc->start(factory_obj, -1, netbuf::from_string("hello"));
        if (!factory_fails) {
            ASSERT_TRUE(sink->saw("connected"));
        }
    }
    fake_link *link(size_t i = 0)
    {
        EXPECT_TRUE(h.wait_for([&] { return factory->links.size() > i; }));
        return factory->links.at(i);
    }
    object<mirn::rptChannelSink> peer(size_t i = 0)
    {
        link(i);
        std::lock_guard<std::recursive_mutex> l(h.m);
        return factory->sinks.at(i);
    }
    // The client's challenge on transport i, from its "init".
    std::string client_challenge(size_t i = 0)
    {
        fake_link *l = link(i);
        EXPECT_TRUE(h.wait_for([&] { return !l->sent.empty(); }));
        return read_init(l->on(-2).at(0).bytes).challenge;
    }
    // Runs the desk's half of a first connection against a client side.
    void desk_connects(const std::string &secret, size_t i = 0, uint64_t count = 0)
    {
        std::string c = client_challenge(i);
        std::string d(32, 'd');
        peer(i)->received_channel(-2, msg_init(&d, "", count));
        peer(i)->received_channel(-2, msg_auth2(secret, mirn::get_md5(secret + c), count));
    }
    void drain(size_t i = 0) { peer(i)->queue_empty(); }

    std::shared_ptr<hub> shared_hub = std::make_shared<hub>();
    hub &h = *shared_hub;
    fake_sink *sink = nullptr;
    object<mirn::rptSafeChannelSink> sink_obj;
    fake_factory *factory = nullptr;
    object<mirn::rptChannelFactory> factory_obj;
    object<mirn::rptSafeChannel> sc;
    std::atomic<int64_t> &clock_ms = h.clock_ms;
    uint64_t cap = 256ull << 20;
    uint64_t reassembly_cap = 64ull << 20;
    int64_t pause_ms = 10;
    std::function<void(object<mirn::rptChannelSink>)> during_fetch;
};

// The desk's "init" reaches the client while its transport is still being
// fetched: it is kept and handled once the transport is installed, so the
// client answers it without the desk saying anything more.
TEST_F(SafeChannelTest, WhatThePeerSendsDuringTheFetchIsHandledOnceTheTransportIsIn)
{
    const std::string d(32, 'd');
    during_fetch = [&](object<mirn::rptChannelSink> early) {
        early->received_channel(-2, msg_init(&d, "", 0));
    };
    begin(true);
    fake_link *l = link();
    const std::string c = client_challenge();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-2).size() == 2; })) << "the early init was lost";
    EXPECT_EQ(l->on(-2).at(1).bytes, msg_auth2("", "", 0).to_string());
    const std::string secret(32, 's');
    peer()->received_channel(-2, msg_auth2(secret, mirn::get_md5(secret + c), 0));
    ASSERT_TRUE(sink->saw("session_connect"));
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    EXPECT_EQ(l->on(-1).at(0).bytes, "hello");
}

TEST_F(SafeChannelTest, ClientHandshakeAdoptsTheDeskSecretAndSendsTheInitialPacketOnce)
{
    begin(true);
    fake_link *l = link();
    std::string c = client_challenge();
    EXPECT_EQ(c.size(), 32u);
    EXPECT_EQ(l->on(-2).at(0).bytes, msg_init(&c, "", 0).to_string()); // byte-exact
    std::string d(32, 'd');
    peer()->received_channel(-2, msg_init(&d, "", 0));
    ASSERT_TRUE(h.wait_for([&] { return l->on(-2).size() == 2; }));
    // Nothing to prove with yet: an empty proof, nothing revealed.
    EXPECT_EQ(l->on(-2).at(1).bytes, msg_auth2("", "", 0).to_string());
    EXPECT_TRUE(l->vint);
    std::string s(32, 's');
    peer()->received_channel(-2, msg_auth2(s, mirn::get_md5(s + c), 0));
    ASSERT_TRUE(sink->saw("session_connect"));
    EXPECT_TRUE(sc->connected());
    std::map<std::string, std::string> kept;
    sc->secret_get(kept);
    EXPECT_EQ(kept["secret_local"], s);
    EXPECT_EQ(kept["secret_remote"], s);
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    EXPECT_EQ(l->on(-1).at(0).bytes, "hello");
    drain();
    sc->send(7, netbuf::from_string("x"));
    ASSERT_TRUE(h.wait_for([&] { return l->on(7).size() == 1; }));
    EXPECT_EQ(l->on(-1).size(), 1u);
}

TEST_F(SafeChannelTest, DeskRevealsItsSecretAndChecksProofsOnLaterTransports)
{
    begin(false);
    fake_link *l = link();
    std::string c(32, 'c');
    peer()->received_channel(-2, msg_init(&c, "", 0));
    ASSERT_TRUE(h.wait_for([&] { return l->on(-2).size() == 2; }));
    init_fields answer = read_init(l->on(-2).at(0).bytes);
    EXPECT_EQ(answer.challenge.size(), 32u);
    EXPECT_EQ(l->on(-2).at(0).bytes, msg_init(&answer.challenge, "", 0).to_string());
    std::map<std::string, std::string> kept;
    sc->secret_get(kept);
    std::string s = kept["secret_local"];
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(l->on(-2).at(1).bytes, msg_auth2(s, mirn::get_md5(s + c), 0).to_string());
    peer()->received_channel(-2, msg_auth2("", "", 0));
    ASSERT_TRUE(sink->saw("session_connect"));

    // A second transport: the secret is no longer revealed, the proof counts.
    peer()->broken();
    ASSERT_TRUE(sink->saw("broken"));
    sc->reconnect();
    fake_link *l2 = link(1);
    ASSERT_TRUE(sink->wait_for_count("connected", 2, h));
    peer(1)->received_channel(-2, msg_init(&c, "", 0));
    ASSERT_TRUE(h.wait_for([&] { return l2->on(-2).size() == 2; }));
    std::string d = read_init(l2->on(-2).at(0).bytes).challenge;
    EXPECT_EQ(l2->on(-2).at(1).bytes, msg_auth2("", mirn::get_md5(s + c), 0).to_string());
    peer(1)->received_channel(-2, msg_auth2("", mirn::get_md5(s + d), 0));
    ASSERT_TRUE(sink->wait_for_count("session_connect", 2, h));
}

// Ways the peer fails the checks; each ends in "invalid_reconnect" and
// delivers nothing.
struct bad_peer {
    const char *name;
    bool client;
    std::function<void(SafeChannelTest &)> play;
};

TEST_F(SafeChannelTest, FailedChecksEndInInvalidReconnect)
{
    const std::vector<bad_peer> cases = {
        {"wrong proof on a resumed desk", false,
         [](SafeChannelTest &t) {
             std::string c(32, 'c');
             t.peer()->received_channel(-2, msg_init(&c, "", 3));
             t.peer()->received_channel(-2, msg_auth2("", std::string(16, 'x'), 3));
         }},
        {"data before the proof", false,
         [](SafeChannelTest &t) {
             std::string c(32, 'c');
             t.peer()->received_channel(-2, msg_init(&c, "", 3));
             t.peer()->received_channel(4, mirn::safe_fragment(netbuf::from_string("early"), 0));
         }},
        {"an empty revealed secret", true,
         [](SafeChannelTest &t) {
             std::string d(32, 'd');
             t.peer()->received_channel(-2, msg_init(&d, "", 0));
             t.peer()->received_channel(-2, msg_auth2("", "", 0));
         }},
        {"auth out of turn", false,
         [](SafeChannelTest &t) { t.peer()->received_channel(-2, msg_auth(std::string(16, 'x'))); }},
        {"legacy init with a challenge and a count", false,
         [](SafeChannelTest &t) { t.peer()->received_channel(-2, msg_init(nullptr, "legacy-challenge", 5)); }},
        {"second init on one transport", true,
         [](SafeChannelTest &t) {
             std::string d(32, 'd');
             t.peer()->received_channel(-2, msg_init(&d, "", 0));
             t.peer()->received_channel(-2, msg_init(&d, "", 0));
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::map<std::string, std::string> resumed = {{"secret_local", "L-secret"}, {"secret_remote", "R-secret"}};
        begin(k.client, k.client ? std::map<std::string, std::string>{} : resumed);
        k.play(*this);
        EXPECT_TRUE(sink->saw("invalid_reconnect"));
        EXPECT_EQ(sink->count_of("session_connect"), 0);
        EXPECT_TRUE(sink->no_packets());
        EXPECT_EQ(sc->unacked_count(), 0u);
        TearDown();
        sc.reset();
    }
}

TEST_F(SafeChannelTest, FragmentsAreCutWithTheirTags)
{
    begin(true);
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    fake_link *l = link();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    const std::string k1024(1024, 'a'), k1025 = std::string(1024, 'b') + "c";
    sc->send(3, netbuf::from_string(k1024));
    sc->send(3, netbuf::from_string(k1025));
    sc->send(-1, netbuf::from_string(k1025)); // never fragmented
    for (int i = 0; i < 3; ++i) { // the first went out at once
        size_t before = l->count();
        drain();
        ASSERT_TRUE(h.wait_for([&] { return l->count() > before; }));
    }
    auto three = l->on(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].bytes, mirn::safe_fragment(netbuf::from_string(k1024), 0).to_string());
    EXPECT_EQ(three[1].bytes, mirn::safe_fragment(netbuf::from_string(std::string(1024, 'b')), 1).to_string());
    EXPECT_EQ(three[2].bytes, mirn::safe_fragment(netbuf::from_string("c"), 2).to_string());
    EXPECT_EQ(l->on(-1).at(1).bytes, k1025);
}

// The drain hands the next packet over on the thread that reports it,
// before the report returns, and one packet only; a drain with nothing
// queued hands over nothing.
TEST_F(SafeChannelTest, ADrainHandsOverOnePacketOnTheThreadThatReportsIt)
{
    begin(true);
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    fake_link *l = link();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    for (int i = 0; i < 4; ++i)
        sc->send(3, netbuf::from_string("p" + std::to_string(i)));
    ASSERT_EQ(l->on(3).size(), 1u); // the first went out at once
    const size_t before = l->count();
    for (size_t i = 1; i <= 3; ++i) {
        drain();
        std::lock_guard<std::recursive_mutex> g(h.m);
        ASSERT_EQ(l->sent.size(), before + i);
        EXPECT_EQ(l->senders.back(), std::this_thread::get_id());
    }
    drain();
    EXPECT_EQ(l->count(), before + 3);
    auto four = l->on(3);
    ASSERT_EQ(four.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(four[size_t(i)].bytes, mirn::safe_fragment(netbuf::from_string("p" + std::to_string(i)), 0).to_string());
}

// A transport that reports its drain from inside the send: the pass that
// is sending goes on by itself, and no packet goes out twice.
TEST_F(SafeChannelTest, DrainsReportedFromInsideTheSendHandOverEachPacketOnce)
{
    begin(true);
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    fake_link *l = link();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    for (int i = 0; i < 4; ++i) // the first goes out at once, three wait
        sc->send(3, netbuf::from_string("q" + std::to_string(i)));
    ASSERT_EQ(l->on(3).size(), 1u);
    object<mirn::rptChannelSink> to_channel = peer();
    l->on_send = [to_channel] { to_channel->queue_empty(); };
    drain(); // every send now drains at once
    sc->send(3, netbuf::from_string("q4"));
    auto five = l->on(3);
    ASSERT_EQ(five.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(five[size_t(i)].bytes, mirn::safe_fragment(netbuf::from_string("q" + std::to_string(i)), 0).to_string());
    l->on_send = nullptr;
}

// A peer that announced fragmentation pops a trailer from every packet, so
// one queued before its "init" arrived must still go out with one.
TEST_F(SafeChannelTest, PacketsQueuedBeforeTheHandshakeAreCutWhenTheyGoOut)
{
    begin(true);
    const std::string big = std::string(1024, 'b') + "c";
    sc->send(3, netbuf::from_string("early"));
    sc->send(3, netbuf::from_string(big));
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    fake_link *l = link();
    for (int i = 0; i < 4 && l->on(3).size() < 3; ++i) {
        size_t before = l->count();
        drain();
        // What an earlier drain sent may land only now, leaving this one
        // nothing to add.
        ASSERT_TRUE(h.wait_for([&] { return l->count() > before || l->on(3).size() >= 3; }));
    }
    auto three = l->on(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].bytes, mirn::safe_fragment(netbuf::from_string("early"), 0).to_string());
    EXPECT_EQ(three[1].bytes, mirn::safe_fragment(netbuf::from_string(std::string(1024, 'b')), 1).to_string());
    EXPECT_EQ(three[2].bytes, mirn::safe_fragment(netbuf::from_string("c"), 2).to_string());
}

TEST_F(SafeChannelTest, ReassemblesAndAcknowledgesAtTenThenByCountOrThreeSeconds)
{
    begin(true);
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    fake_link *l = link();
    auto rcounts = [&] {
        std::vector<uint64_t> out;
        for (auto &p : l->on(-2))
            if (name_of(p.bytes) == "rcount")
                out.push_back(read_init_count(p.bytes));
        return out;
    };
    auto feed = [&](const std::string &piece, int tag) {
        peer()->received_channel(5, mirn::safe_fragment(netbuf::from_string(piece), tag));
    };
    feed("AB", 1);
    feed("CD", 1);
    feed("E", 2);
    for (int i = 3; i < 9; ++i)
        feed("p" + std::to_string(i), 0);
    EXPECT_TRUE(rcounts().empty());
    feed("p9", 0);
    EXPECT_EQ(rcounts(), (std::vector<uint64_t>{10}));
    ASSERT_EQ(sink->packets.size(), 8u);
    EXPECT_EQ(sink->packets[0].bytes, "ABCDE");
    EXPECT_EQ(sink->packets[7].bytes, "p9");
    for (int i = 0; i < 50; ++i)
        feed("q", 0);
    clock_ms += 2999;
    feed("q", 0); // 2999 ms: not yet
    EXPECT_EQ(rcounts().size(), 1u);
    clock_ms += 1;
    feed("q", 0);
    EXPECT_EQ(rcounts(), (std::vector<uint64_t>{10, 62}));
    for (int i = 63; i <= 1062; ++i)
        feed("q", 0);
    EXPECT_EQ(rcounts(), (std::vector<uint64_t>{10, 62, 1062}));
}

TEST_F(SafeChannelTest, ResendsWhatThePeerDidNotCountOnTheNextTransport)
{
    begin(true);
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    fake_link *l = link();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; })); // seq 1
    for (int i = 0; i < 5; ++i) {
        sc->send(8, netbuf::from_string("m" + std::to_string(i)));
        drain();
    }
    ASSERT_TRUE(h.wait_for([&] { return l->on(8).size() == 5; })); // seq 2..6
    peer()->received_channel(-2, msg_rcount(2));
    EXPECT_EQ(sc->unacked_count(), 4u);
    auto old_peer = peer();
    old_peer->broken();
    ASSERT_TRUE(sink->saw("broken"));
    EXPECT_FALSE(sc->connected());
    sc->send(8, netbuf::from_string("queued while away"));
    // The dropped transport cannot feed the channel any more.
    old_peer->received_channel(8, netbuf::from_string("stale"));
    sc->reconnect();
    fake_link *l2 = link(1);
    // The desk counted seq 1 to 4: m3 and m4 come again, then the queue.
    desk_connects(std::string(32, 's'), 1, 4);
    ASSERT_TRUE(sink->wait_for_count("session_connect", 2, h));
    // The resent ones go straight out; the queued one takes the fresh
    // transport's first drain slot.
    ASSERT_TRUE(h.wait_for([&] { return l2->on(8).size() == 3; }));
    EXPECT_EQ(l2->on(8)[0].bytes, mirn::safe_fragment(netbuf::from_string("m3"), 0).to_string());
    EXPECT_EQ(l2->on(8)[1].bytes, mirn::safe_fragment(netbuf::from_string("m4"), 0).to_string());
    EXPECT_EQ(l2->on(8)[2].bytes, mirn::safe_fragment(netbuf::from_string("queued while away"), 0).to_string());
    EXPECT_TRUE(sink->packets.empty());
    EXPECT_EQ(sc->unacked_count(), 3u);
    peer(1)->received_channel(-2, msg_rcount(7));
    EXPECT_EQ(sc->unacked_count(), 0u);
    EXPECT_EQ(sc->pending_bytes(), 0u);
}

// A packet whose send to the transport fails is not lost, whether it went
// out at once or waited in its queue: the next transport sends it.
TEST_F(SafeChannelTest, APacketWhoseSendFailsGoesOutOnTheNextTransport)
{
    for (bool waited : {false, true}) {
        SCOPED_TRACE(waited);
        begin(true);
        desk_connects(std::string(32, 's'));
        ASSERT_TRUE(sink->saw("session_connect"));
        fake_link *l = link();
        ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; })); // seq 1
        if (waited) {
            sc->send(8, netbuf::from_string("first"));
            ASSERT_EQ(l->on(8).size(), 1u);
        }
        l->fail_send = true;
        sc->send(8, netbuf::from_string("lost?"));
        if (waited)
            drain();
        ASSERT_TRUE(sink->saw("broken"));
        sc->reconnect();
        fake_link *l2 = link(1);
        desk_connects(std::string(32, 's'), 1, waited ? 2 : 1);
        ASSERT_TRUE(sink->wait_for_count("session_connect", 2, h));
        ASSERT_TRUE(h.wait_for([&] { return l2->on(8).size() == 1; }));
        EXPECT_EQ(l2->on(8)[0].bytes, mirn::safe_fragment(netbuf::from_string("lost?"), 0).to_string());
        sc->stop(0, true);
        ASSERT_TRUE(sink->saw("stopped"));
        sc = {};
    }
}

// The desk's next "auth2" says it counted none of ours while we counted
// some of its packets. If it had counted ours before, it lost its state:
// both ends start again. If it never had, its first link died before
// anything of ours reached it: nothing is thrown away and all comes again.
TEST_F(SafeChannelTest, ACountOfZeroMeansARestartOnlyFromAPeerThatHadCountedBefore)
{
    for (bool counted_before : {true, false}) {
        SCOPED_TRACE(counted_before);
        begin(true);
        desk_connects(std::string(32, 's'));
        ASSERT_TRUE(sink->saw("session_connect"));
        fake_link *l = link();
        ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; })); // seq 1
        for (int i = 0; i < 3; ++i) {
            sc->send(8, netbuf::from_string("m" + std::to_string(i)));
            drain();
        }
        ASSERT_TRUE(h.wait_for([&] { return l->on(8).size() == 3; })); // seq 2..4
        for (int i = 0; i < 2; ++i)
            peer()->received_channel(9, mirn::safe_fragment(netbuf::from_string("d" + std::to_string(i)), 0));
        ASSERT_TRUE(h.wait_for([&] { return sink->packets.size() == 2; }));
        if (counted_before)
            peer()->received_channel(-2, msg_rcount(2));
        peer()->broken();
        ASSERT_TRUE(sink->saw("broken"));
        sc->reconnect();
        fake_link *l2 = link(1);
        desk_connects(std::string(32, 's'), 1, 0);
        ASSERT_TRUE(sink->wait_for_count("session_connect", 2, h));
        if (counted_before) {
            EXPECT_TRUE(sink->saw("reinit"));
            EXPECT_EQ(sc->unacked_count(), 0u);
            EXPECT_TRUE(l2->on(8).empty());
        } else {
            ASSERT_TRUE(h.wait_for([&] { return l2->on(8).size() == 3; }));
            EXPECT_EQ(l2->on(-1).size(), 1u); // the initial packet again, seq 1
            EXPECT_EQ(sc->unacked_count(), 4u);
            std::lock_guard<std::recursive_mutex> g(h.m);
            EXPECT_EQ(sink->count_of("reinit"), 0);
        }
        sc->stop(0, true);
        ASSERT_TRUE(sink->saw("stopped"));
        sc = object<mirn::rptSafeChannel>();
    }
}

TEST_F(SafeChannelTest, ReconnectClosesTheTransportAndPausesWithoutTheGlobalLock)
{
    pause_ms = 3000;
    begin(true);
    fake_link *l = link();
    sc->reconnect();
    ASSERT_TRUE(h.wait_for([&] { return l->stops == 1; }));
    // A call that needs the global lock returns during the pause: the
    // round's "broken" comes only after it.
    sc->pending_bytes();
    {
        std::lock_guard<std::recursive_mutex> g(h.m);
        EXPECT_EQ(sink->count_of("broken"), 0);
    }
    EXPECT_TRUE(sink->saw("broken"));
    EXPECT_EQ(sc->state(), 0);
    sc->reconnect(); // as the owner answers "broken"
    EXPECT_TRUE(sink->wait_for_count("connected", 2, h));
}

TEST_F(SafeChannelTest, RanksComeFirstThenTheCursorWalksTheQueuedChannels)
{
    begin(true);
    desk_connects(std::string(32, 's'));
    fake_link *l = link();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    sc->send(1, netbuf::from_string("first")); // free slot at once; cursor 0 -> 1
    for (int i = 0; i < 10; ++i)
        sc->send(5, netbuf::from_string("five"));
    for (int i = 0; i < 100; ++i)
        sc->send(100, netbuf::from_string("hundred"));
    sc->set_priority(9, 1);
    sc->send(9, netbuf::from_string("ranked"));
    std::vector<int> order;
    for (int i = 0; i < 104; ++i) {
        size_t before = l->count();
        drain();
        ASSERT_TRUE(h.wait_for([&] { return l->count() > before; }));
        order.push_back(l->sent.back().channel);
    }
    std::vector<int> expected = {9};
    expected.insert(expected.end(), 5, 5);    // cursor 1..5
    expected.insert(expected.end(), 95, 100); // cursor 6..100
    expected.push_back(5);                    // wrapped: cursor becomes 6
    expected.push_back(100);
    expected.push_back(100);
    EXPECT_EQ(order, expected);
}

TEST_F(SafeChannelTest, SendRefusesPastThePendingCapAndKeepsWhatIsQueued)
{
    cap = 4096;
    begin(true);
    desk_connects(std::string(32, 's'));
    fake_link *l = link();
    ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
    sc->send(3, netbuf::from_string(std::string(3000, 'a')));
    const uint64_t pending = sc->pending_bytes();
    EXPECT_GE(pending, 3000u);
    EXPECT_THROW(sc->send(3, netbuf::from_string(std::string(2000, 'b'))), mirn::exception);
    EXPECT_EQ(sc->pending_bytes(), pending);
    peer()->received_channel(-2, msg_rcount(100)); // everything acknowledged
    EXPECT_LT(sc->pending_bytes(), pending);
    EXPECT_NO_THROW(sc->send(3, netbuf::from_string(std::string(2000, 'b'))));
}

TEST_F(SafeChannelTest, FragmentsPastTheReassemblyCapEndTheTransportAndDeliverNothing)
{
    reassembly_cap = 2048;
    begin(true);
    desk_connects(std::string(32, 's'));
    ASSERT_TRUE(sink->saw("session_connect"));
    auto feed = [&](char c, int tag) {
        peer()->received_channel(5, mirn::safe_fragment(netbuf::from_string(std::string(1024, c)), tag));
    };
    // Up to the cap waits, and the last piece completes the packet.
    feed('a', 1);
    feed('b', 1);
    feed('e', 2);
    ASSERT_EQ(sink->packets.size(), 1u);
    EXPECT_EQ(sink->packets[0].bytes, std::string(1024, 'a') + std::string(1024, 'b') + std::string(1024, 'e'));
    // One piece more is a protocol error: the packet channel below stops on
    // a callback that throws.
    feed('a', 1);
    feed('b', 1);
    EXPECT_THROW(feed('c', 1), mirn::exception);
    // What was gathered is gone; a later last piece comes alone.
    feed('d', 2);
    ASSERT_EQ(sink->packets.size(), 2u);
    EXPECT_EQ(sink->packets[1].bytes, std::string(1024, 'd'));
}

// Secrets, revealed secrets and proofs reach no log line, raw or in hex;
// the packet lines give channel and length only.
TEST_F(SafeChannelTest, LogLinesCarryNoSecretNoProofAndNoPacketBytes)
{
    for (bool client : {true, false}) {
        SCOPED_TRACE(client);
        relay_test::log_capture log;
        std::vector<std::string> hidden;
        std::string s = "client-adopts-this-secret-012345";
        begin(client);
        if (client) {
            desk_connects(s);
            hidden.push_back(mirn::get_md5(s + client_challenge()));
        } else {
            std::string c(32, 'c');
            peer()->received_channel(-2, msg_init(&c, "", 0));
            ASSERT_TRUE(h.wait_for([&] { return link()->on(-2).size() == 2; }));
            std::map<std::string, std::string> kept;
            sc->secret_get(kept);
            s = kept["secret_local"];
            hidden.push_back(mirn::get_md5(s + c));
            peer()->received_channel(-2, msg_auth2("", "", 0));
        }
        ASSERT_TRUE(sink->saw("session_connect"));
        fake_link *l = link();
        ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
        peer()->received_channel(4, mirn::safe_fragment(netbuf::from_string("payload-in-clear"), 0));
        // A later transport proves the secret both ways.
        peer()->broken();
        ASSERT_TRUE(sink->saw("broken"));
        sc->reconnect();
        fake_link *l2 = link(1);
        ASSERT_TRUE(sink->wait_for_count("connected", 2, h));
        std::string d(32, 'd');
        if (client) {
            std::string c = client_challenge(1);
            peer(1)->received_channel(-2, msg_init(&d, "", 1));
            peer(1)->received_channel(-2, msg_auth2("", mirn::get_md5(s + c), 1));
            hidden.push_back(mirn::get_md5(s + c));
        } else {
            peer(1)->received_channel(-2, msg_init(&d, "", 1));
            ASSERT_TRUE(h.wait_for([&] { return l2->on(-2).size() == 2; }));
            std::string e = read_init(l2->on(-2).at(0).bytes).challenge;
            peer(1)->received_channel(-2, msg_auth2("", mirn::get_md5(s + e), 1));
            hidden.push_back(mirn::get_md5(s + e));
        }
        hidden.push_back(mirn::get_md5(s + d));
        ASSERT_TRUE(sink->wait_for_count("session_connect", 2, h));
        hidden.push_back(s);
        EXPECT_TRUE(log.has("sending initial packet, -1:[5 bytes]"));
        EXPECT_TRUE(log.has("first packet 4:[16 bytes]"));
        for (const std::string &line : log.taken()) {
            EXPECT_EQ(line.find("payload-in-clear"), std::string::npos) << line;
            for (const std::string &x : hidden) {
                EXPECT_EQ(line.find(x), std::string::npos) << line;
                EXPECT_EQ(line.find(xstd::hexcode(x)), std::string::npos) << line;
            }
        }
        TearDown();
        sc.reset();
    }
}

// An older client's "init" has no challenge. A fresh desk answers with its
// own and the session runs; a restarted desk puts its challenge in the
// legacy field and takes the client's "auth" proof before any data.
TEST_F(SafeChannelTest, LegacyClientsConnectAndARestartedDeskChecksTheirAuth)
{
    enum { fresh, right_proof, wrong_proof };
    for (int k : {fresh, right_proof, wrong_proof}) {
        SCOPED_TRACE(k);
        relay_test::log_capture log;
        begin(false, k == fresh ? std::map<std::string, std::string>{}
                                : std::map<std::string, std::string>{{"secret_local", "saved-local"},
                                                                     {"secret_remote", "saved-remote"}});
        fake_link *l = link();
        peer()->received_channel(-2, msg_init(nullptr, "", 0));
        ASSERT_TRUE(sink->saw("session_connect"));
        ASSERT_TRUE(h.wait_for([&] { return l->on(-2).size() == 1; }));
        init_fields answer = read_init(l->on(-2).at(0).bytes);
        EXPECT_TRUE(answer.challenge.empty());
        EXPECT_EQ(answer.legacy.size(), k == fresh ? 0u : 32u);
        EXPECT_EQ(l->on(-2).at(0).bytes, msg_init(nullptr, answer.legacy, 0).to_string()); // byte-exact
        std::string proof = mirn::get_md5((k == right_proof ? "saved-local" : "guess") + answer.legacy);
        if (k != fresh)
            peer()->received_channel(-2, msg_auth(proof));
        if (k == wrong_proof) {
            EXPECT_TRUE(sink->saw("invalid_reconnect"));
        } else {
            peer()->received_channel(4, mirn::safe_fragment(netbuf::from_string("data"), 0));
            ASSERT_EQ(sink->packets.size(), 1u);
            EXPECT_EQ(sink->packets[0].bytes, "data");
            ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
            EXPECT_EQ(sink->count_of("invalid_reconnect"), 0);
        }
        for (const std::string &line : log.taken()) {
            EXPECT_EQ(line.find("saved-local"), std::string::npos) << line;
            EXPECT_EQ(line.find(xstd::hexcode(proof)), std::string::npos) << line;
        }
        TearDown();
        sc.reset();
    }
}

// A peer that speaks no handshake: its first packet comes outside the
// control channel, or raw on the transport. It is delivered as it came, and
// what we send goes out whole, not kept for resending.
TEST_F(SafeChannelTest, APlainPeerIsServedWithoutHandshakeOrFragments)
{
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw);
        begin(false);
        fake_link *l = link();
        if (raw) {
            peer()->received(netbuf::from_string("old-peer"));
            EXPECT_TRUE(sink->saw("raw:old-peer"));
        } else {
            peer()->received_channel(5, netbuf::from_string("plain"));
            ASSERT_EQ(sink->packets.size(), 1u);
            EXPECT_EQ(sink->packets[0].bytes, "plain");
            ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
        }
        const std::string big(1500, 'x');
        sc->send(3, netbuf::from_string(big));
        ASSERT_TRUE(h.wait_for([&] { return l->on(3).size() == 1; }));
        EXPECT_EQ(l->on(3)[0].bytes, big);
        // A raw peer drops the initial packet too; otherwise only it is kept.
        EXPECT_EQ(sc->unacked_count(), raw ? 0u : 1u);
        EXPECT_TRUE(l->on(-2).empty());
        EXPECT_EQ(sink->count_of("session_connect"), 0);
        TearDown();
        sc.reset();
    }
}

// stop() lets the queues drain until its deadline (in seconds), then
// stops with whatever is left.
TEST_F(SafeChannelTest, StopWaitsForTheQueuesUntilItsDeadline)
{
    for (long deadline : {60L, 1L}) {
        SCOPED_TRACE(deadline);
        begin(true);
        desk_connects(std::string(32, 's'));
        ASSERT_TRUE(sink->saw("session_connect"));
        fake_link *l = link();
        ASSERT_TRUE(h.wait_for([&] { return l->on(-1).size() == 1; }));
        for (const char *p : {"a", "b", "c"})
            sc->send(3, netbuf::from_string(p)); // "a" takes the free slot
        sc->stop(deadline, false);
        if (deadline == 60) {
            // "b" and "c" still wait, so the stop does too: several of its
            // checks pass without a "stopped".
            EXPECT_FALSE(h.wait_for(
                [&] { return sink->count_of("stopped") > 0; }, 500));
            drain();
            ASSERT_TRUE(h.wait_for([&] { return l->on(3).size() == 2; }));
            drain();
            ASSERT_TRUE(sink->saw("stopped"));
            EXPECT_EQ(l->on(3).size(), 3u);
        } else {
            // Nobody drains: the deadline ends the wait.
            ASSERT_TRUE(sink->saw("stopped"));
            EXPECT_EQ(l->on(3).size(), 1u);
        }
        EXPECT_EQ(l->stops, 1);
        EXPECT_EQ(sc->state(), -1);
        sc.reset();
    }
}

TEST_F(SafeChannelTest, FactoryFailuresBecomeStatusesAndTheChannelIdles)
{
    for (auto [fails, status] : std::vector<std::pair<int, std::string>>{{1, "broken"}, {2, "connect_failed"}}) {
        SCOPED_TRACE(status);
        begin(true, {}, fails);
        EXPECT_TRUE(sink->saw(status));
        EXPECT_EQ(sc->state(), 0); // set before the status is reported
        // Once the relay is back, reconnect fetches a transport again.
        {
            std::lock_guard<std::recursive_mutex> g(h.m);
            factory->fail = 0;
        }
        sc->reconnect();
        EXPECT_TRUE(sink->saw("connected"));
        TearDown();
        sc.reset();
    }
}

// A factory may call into the sink's owner (a session's factory holds the
// session by a plain pointer), so a stop that comes while a transport is
// being fetched must not let the sink go before the fetch returns; whatever
// the fetch gives, the sink goes then and the channel stays stopped.
TEST_F(SafeChannelTest, AStopDuringTheFetchKeepsTheSinkUntilTheFetchReturns)
{
    // The sink's last hold is the channel's; what it and the fetch saw
    // outlives them both (under the hub's lock, but for the flags).
    struct seen {
        std::atomic<bool> stopped{false}, gone{false};
        bool fetching = false, released = false, alive_at_return = false;
    };
    struct owned_sink : fake_sink {
        owned_sink(hub &h, std::shared_ptr<seen> s) : fake_sink(h), s(std::move(s)) {}
        ~owned_sink() override
        {
            std::lock_guard<std::recursive_mutex> l(h.m);
            s->gone = true;
            h.cv.notify_all();
        }
        void channel_status(std::string status) override
        {
            if (status == "stopped")
                s->stopped = true;
            fake_sink::channel_status(status);
        }
        std::shared_ptr<seen> s;
    };
    for (int fails : {0, 1, 2}) {
        SCOPED_TRACE(fails);
        auto s = std::make_shared<seen>();
        factory = new fake_factory(h);
        factory_obj = object<mirn::rptChannelFactory>(factory);
        factory->fail = fails;
        factory->during_fetch = [s, keep = shared_hub](object<mirn::rptChannelSink>) {
            std::unique_lock<std::recursive_mutex> l(keep->m);
            s->fetching = true;
            keep->cv.notify_all();
            keep->cv.wait_for(l, std::chrono::seconds(10), [&] { return s->released; });
            s->alive_at_return = !s->gone;
        };
        mirn::rptSafeChannel::options o;
        o.clock = [keep = shared_hub] { return keep->clock_ms.load(); };
        o.reconnect_pause_ms = pause_ms;
        sc = object<mirn::rptSafeChannel>(
            new mirn::rptSafeChannel(true, -2, object<mirn::rptSafeChannelSink>(new owned_sink(h, s)), o));
        sc->start(factory_obj, -1, netbuf::from_string("hello"));
        ASSERT_TRUE(h.wait_for([&] { return s->fetching; }));
        sc->stop(0, true);
        ASSERT_TRUE(h.wait_for([&] { return s->stopped.load(); }));
        // The stop reports "stopped" and drops the sink in one hold of the
        // global lock, which this read waits for (outside the hub's lock:
        // the channel takes the global lock first).
        EXPECT_EQ(sc->state(), -1);
        EXPECT_FALSE(s->gone) << "the sink went while its factory was still fetching";
        {
            std::lock_guard<std::recursive_mutex> l(h.m);
            s->released = true;
            h.cv.notify_all();
        }
        ASSERT_TRUE(h.wait_for([&] { return s->gone.load(); }));
        EXPECT_TRUE(s->alive_at_return);
        EXPECT_EQ(sc->state(), -1) << "a stopped channel went back to idle when its fetch failed";
        sc.reset();
        factory_obj.reset();
    }
}

TEST_F(SafeChannelTest, RestartedClientProvesItsSavedSecretAndStopsWithItsTransport)
{
    begin(true, {{"secret_local", "saved-local"}, {"secret_remote", "saved-remote"}});
    fake_link *l = link();
    init_fields init = read_init(l->on(-2).at(0).bytes);
    EXPECT_EQ(init.legacy, init.challenge); // the resuming client's marker
    std::string d(32, 'd');
    peer()->received_channel(-2, msg_init(&d, "", 40));
    ASSERT_TRUE(h.wait_for([&] { return l->on(-2).size() == 2; }));
    EXPECT_EQ(l->on(-2).at(1).bytes, msg_auth2("", mirn::get_md5("saved-local" + d), 0).to_string());
    peer()->received_channel(-2, msg_auth2("", mirn::get_md5("saved-local" + init.challenge), 40));
    ASSERT_TRUE(sink->saw("session_connect"));
    sc->send(4, netbuf::from_string("queued"));
    sc->send(4, netbuf::from_string("queued"));
    sc->stop(0, false);
    ASSERT_TRUE(sink->saw("stopped"));
    EXPECT_EQ(l->stops, 1);
    EXPECT_EQ(sc->state(), -1);
    sc.reset();
}

} // namespace

namespace {

// An in-process transport between two reliable channels: one pump thread
// per transport delivers in order, and reports each drain after delivery.
struct pipe_wire {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool dead = false;
    object<mirn::rptChannelSink> ends[2];
    std::thread pump;
    void post(std::function<void()> job)
    {
        std::lock_guard<std::mutex> l(m);
        if (dead)
            throw mirn::exception("pipe is down");
        jobs.push_back(std::move(job));
        cv.notify_all();
    }
    void kill()
    {
        std::lock_guard<std::mutex> l(m);
        if (dead)
            return;
        dead = true;
        jobs.clear();
        auto a = ends[0], b = ends[1];
        jobs.push_back([a, b] {
            a->broken();
            b->broken();
        });
        cv.notify_all();
    }
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return !jobs.empty() || dead; });
                if (jobs.empty())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            try {
                job();
            } catch (std::exception &) {
                kill(); // as the packet channel stops on a callback's failure
            }
        }
    }
};

class pipe_link : public mirn::rptChannelLink {
public:
    pipe_link(std::shared_ptr<pipe_wire> w, int side) : w(std::move(w)), side(side) {}
    void send(int channel, const netbuf &data) override
    {
        auto wire = w.get();
        int s = side;
        w->post([wire, s, channel, data] {
            wire->ends[1 - s]->received_channel(channel, data);
            wire->ends[s]->queue_empty();
        });
    }
    void stop() override { w->kill(); }
    void set_vint() override {}
    std::shared_ptr<pipe_wire> w;
    int side;
};

// Pairs the two sides' transports as the relay pairs channels of one key.
struct meeting {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<pipe_wire> waiting;
    std::vector<std::shared_ptr<pipe_wire>> wires;
    object<mirn::rptChannelLink> join(object<mirn::rptChannelSink> sink)
    {
        std::unique_lock<std::mutex> l(m);
        if (!waiting) {
            auto w = std::make_shared<pipe_wire>();
            w->ends[0] = sink;
            waiting = w;
            if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return w->ends[1].raw() != nullptr; })) {
                waiting.reset();
                throw mirn::repeat_connect();
            }
            return object<mirn::rptChannelLink>(new pipe_link(w, 0));
        }
        auto w = std::move(waiting);
        waiting.reset();
        w->ends[1] = sink;
        w->pump = std::thread([w] { w->run(); });
        wires.push_back(w);
        cv.notify_all();
        return object<mirn::rptChannelLink>(new pipe_link(w, 1));
    }
    void kill_current()
    {
        std::lock_guard<std::mutex> l(m);
        if (!wires.empty())
            wires.back()->kill();
    }
    // The last hold may go inside a channel's stop, under the global lock,
    // which a pump needs to deliver "broken": the pumps are let go, not
    // waited for. Each holds its own wire and ends once the kill is
    // delivered.
    ~meeting()
    {
        for (auto &w : wires) {
            w->kill();
            w->pump.detach();
        }
    }
};

// The factory shares the meeting: a channel's thread may still be waiting in
// it for a partner when the test is over, and the meeting must outlive it.
class meeting_factory : public mirn::rptChannelFactory {
public:
    explicit meeting_factory(std::shared_ptr<meeting> mt) : mt(std::move(mt)) {}
    object<mirn::rptChannelLink> get_channel(object<mirn::rptChannelSink> sink) override { return mt->join(sink); }
    std::shared_ptr<meeting> mt;
};

// Counts what arrives per channel and reconnects on "broken", as the
// session host does.
class side_sink : public mirn::rptSafeChannelSink {
public:
    const std::string &obj_tag() override { return name; }
    void received(const netbuf &) override { ++raw; }
    void received_channel(int channel, const netbuf &data) override
    {
        std::lock_guard<std::mutex> l(m);
        if (channel < 0)
            return;
        std::string expect = std::to_string(next[channel]) + ":";
        if (data.to_string().compare(0, expect.size(), expect) != 0)
            ++disorder;
        ++next[channel];
        ++total;
        cv.notify_all();
    }
    void channel_status(std::string status) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            statuses.push_back(status);
        }
        cv.notify_all();
        if (status == "broken" && sc)
            sc.load()->reconnect();
    }
    bool wait_for(const std::function<bool()> &ready, int seconds)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(seconds), ready);
    }
    void queue_empty() override {}
    void channel_reinit() override { ++reinit; }
    std::string name = "side";
    std::atomic<mirn::rptSafeChannel *> sc{nullptr};
    std::mutex m;
    std::condition_variable cv;
    std::map<int, int> next;
    int total = 0, disorder = 0, raw = 0, reinit = 0;
    std::vector<std::string> statuses;
};

std::string numbered(int n, size_t size)
{
    std::string s = std::to_string(n) + ":";
    s.resize(std::max(size, s.size()), char('a' + n % 26));
    return s;
}

TEST(SafeChannelPair, EveryPacketArrivesOnceAndInOrderAcrossLinkKills)
{
    net_test::library();
    const auto mt = std::make_shared<meeting>();
    object<mirn::rptChannelFactory> factory(new meeting_factory(mt));
    side_sink *sinks[2] = {new side_sink, new side_sink};
    object<mirn::rptSafeChannelSink> sink_objs[2] = {object<mirn::rptSafeChannelSink>(sinks[0]),
                                                     object<mirn::rptSafeChannelSink>(sinks[1])};
    mirn::rptSafeChannel::options o;
    o.reconnect_pause_ms = 10;
    object<mirn::rptSafeChannel> sides[2];
    for (int i = 0; i < 2; ++i) {
        sides[i] = object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(i == 0, -2, sink_objs[i], o));
        sinks[i]->sc = sides[i].raw();
        sides[i]->secret_set({});
        sides[i]->start(factory, -1, netbuf::from_string("hello"));
    }
    // Fragmenting is agreed in the first handshake and decided per packet
    // when it is queued.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(sinks[i]->wait_for([&] {
            return std::count(sinks[i]->statuses.begin(), sinks[i]->statuses.end(), "session_connect") > 0;
        }, 10));
    const int per_side = 3000;
    std::mt19937 rng(7);
    for (int i = 0; i < 2; ++i) {
        std::map<int, int> seq;
        for (int n = 0; n < per_side; ++n) {
            int ch = 1 + int(rng() % 3);
            sides[i]->send(ch, netbuf::from_string(numbered(seq[ch]++, rng() % 5000)));
        }
    }
    auto sessions = [&](int i) {
        return std::count(sinks[i]->statuses.begin(), sinks[i]->statuses.end(), "session_connect");
    };
    for (int kill = 1; kill <= 3; ++kill) {
        // Each kill hits a fresh session, part way through the traffic.
        EXPECT_TRUE(sinks[1]->wait_for([&] { return sessions(1) >= kill && sinks[1]->total >= kill * per_side / 4; }, 30));
        mt->kill_current();
    }
    // The traffic may be through before the last kill is: wait for that
    // kill's reconnection too, not only for the packets.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(sinks[i]->wait_for([&] { return sinks[i]->total >= per_side && sessions(i) >= 4; }, 60));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::lock_guard<std::mutex> l(sinks[i]->m);
        EXPECT_EQ(sinks[i]->total, per_side);
        EXPECT_EQ(sinks[i]->disorder, 0);
        EXPECT_EQ(sinks[i]->reinit, 0);
        EXPECT_GE(sessions(i), 4);
        EXPECT_GE(std::count(sinks[i]->statuses.begin(), sinks[i]->statuses.end(), "broken"), 3);
        EXPECT_EQ(std::count(sinks[i]->statuses.begin(), sinks[i]->statuses.end(), "invalid_reconnect"), 0);
    }
    for (int i = 0; i < 2; ++i) {
        sinks[i]->sc = nullptr;
        sides[i]->stop(0, true);
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(sinks[i]->wait_for(
            [&] { return !sinks[i]->statuses.empty() && sinks[i]->statuses.back() == "stopped"; }, 10));
}

} // namespace
