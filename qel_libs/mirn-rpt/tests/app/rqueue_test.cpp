// The reconnect queue: its frames as bytes, any split of the input, the
// acknowledgement and report rules on a test clock, resending after a new
// connection, the refusals and the extended mode's counters.
#include <mirn-rpt/app/rqueue.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/hex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace rqueue_test {

using mirn::netbuf;
using mirn::netmt_packet_handled;
using mirn::rqueue;

template <size_t N>
std::string S(const char (&s)[N])
{
    return std::string(s, N - 1);
}

netbuf bytes(const std::string &s) { return netbuf::from_buffer(s.data(), int(s.size())); }

struct test_clock : mirn::rqueue_api {
    int64_t now = 1000;
    int64_t relative_time() override { return now; }
    void drop_dead() override { ADD_FAILURE() << "drop_dead"; }
};

// A queue on a test clock with helpers that speak strings.
struct queue_fixture {
    test_clock clock;
    rqueue q{false, &clock};
    explicit queue_fixture(bool extended = false) : q(extended, &clock) {}
    void user(const std::string &packet)
    {
        netbuf p = bytes(packet);
        netmt_packet_handled t;
        q.push_by_user(p, t);
    }
    // Everything due for the network, one pop after another.
    std::string network()
    {
        std::string out;
        netbuf b;
        netmt_packet_handled t;
        while (q.pop_for_network(b, t))
            out += b.to_string();
        return out;
    }
    std::string one_pop()
    {
        netbuf b;
        netmt_packet_handled t;
        return q.pop_for_network(b, t) ? b.to_string() : "<none>";
    }
    void from_network(const std::string &wire)
    {
        netbuf b = bytes(wire);
        netmt_packet_handled t;
        q.push_by_network(b, t);
    }
    std::vector<std::string> for_user()
    {
        std::vector<std::string> out;
        netbuf b;
        netmt_packet_handled t;
        while (q.pop_for_user(b, t))
            out.push_back(b.to_string());
        return out;
    }
};

std::string data_frame(const std::string &payload)
{
    netbuf b = bytes(payload);
    mirn::vint_push(b, payload.size() + 1, false);
    return b.to_string();
}

// received_count, then flags, in the packet encoding: a number is its
// bytes, lowest first, then their count.
const std::string ack0 = S("\x00\x02\x00\x00");
const std::string ack3 = S("\x00\x03\x03\x01\x00");
const std::string report_request = S("\x00\x03\x00\x01\x01");
const std::string flags3 = S("\x00\x04\x02\x01\x03\x01");

TEST(RqueueWire, FramesAreTheirBytes)
{
    queue_fixture f;
    f.user("");
    f.user("abc");
    f.user(std::string(200, 'x'));
    EXPECT_EQ(f.network(), S("\x01") + S("\x04" "abc") + S("\xc9\x01") + std::string(200, 'x'));
    netbuf out = bytes("keep");
    f.q.flush_packet(out, true);
    EXPECT_EQ(out.to_string(), "keep" + ack0);
    f.from_network(S("\x01") + data_frame("a") + data_frame("bc"));
    f.q.flush_packet(out, false);
    EXPECT_EQ(out.to_string(), ack3);
    EXPECT_EQ(f.for_user(), (std::vector<std::string>{"", "a", "bc"}));
    EXPECT_EQ(f.q.received_state(), 3u);
}

TEST(RqueueWire, EverySplitOfTheStreamGivesTheSamePackets)
{
    // Frames of the peer: data, an acknowledgement of our first two, a
    // report request, a frame with flags 3, a long data frame, an empty one.
    const std::string stream = data_frame("one") + S("\x00\x03\x02\x01\x00") + report_request + flags3 +
                               data_frame(std::string(300, 'z')) + data_frame("");
    const std::vector<std::string> expected{"one", std::string(300, 'z'), ""};
    for (size_t piece : {stream.size(), size_t(1), size_t(2), size_t(7)}) {
        queue_fixture f;
        f.user("p1");
        f.user("p2");
        f.user("p3");
        f.network();
        for (size_t at = 0; at < stream.size(); at += piece)
            f.from_network(stream.substr(at, piece));
        EXPECT_EQ(f.for_user(), expected) << piece;
        EXPECT_EQ(f.q.received_state(), 3u) << piece;
        EXPECT_EQ(f.q.outgoing_count(), 1u) << piece; // frames 1 and 2 acknowledged
    }
}

TEST(RqueueReports, AcknowledgementsRideOnDataPastTheByteOrTimeLimit)
{
    ASSERT_EQ(mirn_rqueue_report_state_size_limit, 65536u);
    ASSERT_EQ(mirn_rqueue_report_state_time_limit, 5000);
    queue_fixture f;
    // 65536 unreported bytes are not yet over the limit, one more is.
    f.from_network(data_frame(std::string(65535, 'a')) + data_frame("b"));
    f.user("x");
    EXPECT_EQ(f.one_pop(), data_frame("x"));
    f.from_network(data_frame("c"));
    f.user("y");
    EXPECT_EQ(f.one_pop(), S("\x00\x03\x03\x01\x00") + data_frame("y"));
    // The report reset the count and the clock: 5000 ms are not over the
    // limit, 5001 are.
    f.from_network(data_frame("d"));
    f.clock.now += 5000;
    f.user("z");
    EXPECT_EQ(f.one_pop(), data_frame("z"));
    f.clock.now += 1;
    f.user("w");
    EXPECT_EQ(f.one_pop(), S("\x00\x03\x04\x01\x00") + data_frame("w"));
    // Nothing unreported: no report however old the last one.
    f.clock.now += 100000;
    f.user("v");
    EXPECT_EQ(f.one_pop(), data_frame("v"));
}

TEST(RqueueReports, AnIdleSideAnswersOnlyAReportRequestWithUnreportedBytes)
{
    queue_fixture f;
    EXPECT_EQ(f.one_pop(), "<none>");
    f.from_network(report_request); // nothing unreported: nothing owed
    EXPECT_EQ(f.one_pop(), "<none>");
    f.from_network(data_frame("a"));
    f.clock.now += 60000;
    EXPECT_EQ(f.one_pop(), "<none>"); // old, but nobody asked
    f.from_network(report_request);
    EXPECT_EQ(f.one_pop(), S("\x00\x03\x01\x01\x00"));
    EXPECT_EQ(f.one_pop(), "<none>");
}

TEST(RqueueAcknowledgements, ReceivedOkRulesAndFailuresLeaveTheQueueAlone)
{
    queue_fixture f;
    for (const char *p : {"1", "2", "3", "4", "5"})
        f.user(p);
    f.network();
    f.q.received_ok(3, false);
    EXPECT_EQ(f.q.outgoing_count(), 2u);
    const struct {
        uint64_t count;
        bool fails;
    } rows[] = {{6, true}, {2, true}, {3, false}, {4, false}, {2, true}, {4, false}, {5, false}, {5, false}};
    for (const auto &r : rows) {
        const size_t before = f.q.outgoing_count();
        const uint64_t sent = f.q.sent();
        if (r.fails) {
            try {
                f.q.received_ok(r.count, false);
                ADD_FAILURE() << "accepted " << r.count;
            } catch (const mirn::exception &e) {
                EXPECT_NE(e.description().find("received_ok"), std::string::npos);
            }
            EXPECT_EQ(f.q.outgoing_count(), before) << r.count;
            EXPECT_EQ(f.q.sent(), sent) << r.count;
        } else {
            EXPECT_NO_THROW(f.q.received_ok(r.count, false)) << r.count;
            EXPECT_EQ(f.q.outgoing_count(), size_t(5 - r.count)) << r.count;
        }
    }
    // An acknowledgement inside the stream applies the same rules.
    EXPECT_THROW(f.from_network(S("\x00\x03\x02\x01\x00")), mirn::exception);
}

TEST(RqueueReconnect, ResendsWhatThePeerLacksInOrderAndOnlyOnce)
{
    queue_fixture f;
    for (const char *p : {"1", "2", "3", "4", "5"})
        f.user(p);
    f.network();
    f.q.received_ok(3, false);
    f.from_network(data_frame("in") + S("\x00")); // a control frame cut by the break
    f.q.reconnected(3);
    f.user("6");
    EXPECT_EQ(f.network(), data_frame("4") + data_frame("5") + data_frame("6"));
    EXPECT_EQ(f.network(), "");
    // The cut frame was dropped: the next bytes start a fresh frame.
    f.from_network(data_frame("next"));
    EXPECT_EQ(f.for_user(), (std::vector<std::string>{"in", "next"}));
    // More than was sent.
    EXPECT_THROW(f.q.reconnected(7), mirn::exception);
    // A peer that had everything: nothing goes again.
    f.q.reconnected(6);
    EXPECT_EQ(f.network(), "");
    EXPECT_EQ(f.q.outgoing_count(), 0u);
}

struct counted_token : mirn::refc_obj_class {
    std::atomic<int> *released;
    explicit counted_token(std::atomic<int> *r) : released(r) {}
    ~counted_token() override { ++*released; }
};

TEST(RqueueTokens, FirstTransmissionCarriesTheTokenAndTheAcknowledgementFreesTheFrame)
{
    queue_fixture f;
    std::atomic<int> released{0};
    {
        mirn::refc_obj<counted_token> tok(new counted_token(&released));
        netmt_packet_handled t = netmt_packet_handled::from(tok);
        netbuf p = bytes("abc");
        f.q.push_by_user(p, t);
        EXPECT_EQ(t.object, nullptr);
        EXPECT_TRUE(p.empty());
    }
    EXPECT_EQ(released.load(), 0);
    netbuf out;
    netmt_packet_handled got;
    ASSERT_TRUE(f.q.pop_for_network(out, got));
    EXPECT_NE(got.object, nullptr);
    got.reset();
    EXPECT_EQ(released.load(), 1);
    f.q.reconnected(0);
    ASSERT_TRUE(f.q.pop_for_network(out, got));
    EXPECT_EQ(got.object, nullptr); // a resend carries none
    EXPECT_EQ(out.to_string(), data_frame("abc"));
    EXPECT_EQ(f.q.outgoing_bytes(), 4u);
    f.q.received_ok(1, false);
    EXPECT_EQ(f.q.outgoing_bytes(), 0u);

    // Payloads completed by one delivery share its token.
    std::atomic<int> in_released{0};
    {
        mirn::refc_obj<counted_token> tok(new counted_token(&in_released));
        netmt_packet_handled t = netmt_packet_handled::from(tok);
        netbuf wire = bytes(data_frame("a") + data_frame("b"));
        f.q.push_by_network(wire, t);
    }
    EXPECT_EQ(in_released.load(), 0);
    netbuf payload;
    netmt_packet_handled a, b;
    ASSERT_TRUE(f.q.pop_for_user(payload, a));
    ASSERT_TRUE(f.q.pop_for_user(payload, b));
    EXPECT_EQ(a.object, b.object);
    a.reset();
    EXPECT_EQ(in_released.load(), 0);
    b.reset();
    EXPECT_EQ(in_released.load(), 1);
}

TEST(RqueueBounds, OversizedFramesAndAFullQueueAreRefused)
{
    {
        queue_fixture f;
        EXPECT_EQ(f.q.max_data_frame(), 64ull << 20);
        EXPECT_EQ(f.q.outgoing_cap(), 256ull << 20);
    }
    const struct {
        std::string header;
        bool refused;
    } rows[] = {
        {[] { netbuf b; mirn::vint_push(b, (64ull << 20) + 2, true); return b.to_string(); }(), true},
        {[] { netbuf b; mirn::vint_push(b, (64ull << 20) + 1, true); return b.to_string(); }(), false},
        {S("\x00") + [] { netbuf b; mirn::vint_push(b, 1025, true); return b.to_string(); }(), true},
        {S("\x00") + [] { netbuf b; mirn::vint_push(b, 1024, true); return b.to_string(); }(), false},
        {S("\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), true},
    };
    for (const auto &r : rows) {
        queue_fixture f;
        if (r.refused) {
            try {
                f.from_network(r.header);
                ADD_FAILURE() << xstd::hexcode(r.header);
            } catch (const mirn::exception &e) {
                EXPECT_NE(e.description().find("push_by_network"), std::string::npos);
            }
        } else {
            EXPECT_NO_THROW(f.from_network(r.header)) << xstd::hexcode(r.header); // waits for the payload
        }
    }

    queue_fixture f;
    f.q.set_limits(1 << 20, 100);
    f.user(std::string(80, 'a'));
    EXPECT_EQ(f.q.outgoing_bytes(), 81u);
    try {
        f.user(std::string(20, 'b'));
        ADD_FAILURE() << "queued past the cap";
    } catch (const mirn::exception &e) {
        EXPECT_NE(e.description().find("push_by_user"), std::string::npos);
    }
    EXPECT_EQ(f.q.pushed(), 1u);
    f.network();
    f.q.received_ok(1, false);
    EXPECT_NO_THROW(f.user(std::string(20, 'b')));
}

TEST(RqueueWire, BasicModeDropsUnknownFlagsAndRefusesDamagedControlPackets)
{
    queue_fixture f;
    f.user("1");
    f.network();
    f.from_network(flags3 + S("\x00\x04\x05\x01\x02\x01")); // flags 2: also unknown in basic mode
    EXPECT_EQ(f.q.outgoing_count(), 1u);
    EXPECT_EQ(f.one_pop(), "<none>");
    EXPECT_THROW(f.from_network(S("\x00\x01\x09")), mirn::exception); // a count byte with no number
    // The damaged frame is gone; the stream goes on.
    f.from_network(data_frame("ok"));
    EXPECT_EQ(f.for_user(), std::vector<std::string>{"ok"});
}

TEST(RqueueExtended, CountersFollowTheFlagBits)
{
    queue_fixture f(true);
    using c = rqueue::extended_counters;
    // A request (bit 2) owes an answer; 4 and 8 are counted; above 15 is ignored.
    f.from_network(S("\x00\x03\x00\x02\x01") + S("\x00\x03\x00\x04\x01") + S("\x00\x03\x00\x08\x01") +
                   S("\x00\x03\x00\x10\x01"));
    EXPECT_EQ(f.q.counters(), (c{1, 0, 0, 1, 1, 1}));
    f.q.request_answer();
    f.q.send_notice();
    f.q.send_notice();
    // One pop keeps building control frames while anything is owed.
    EXPECT_EQ(f.one_pop(), S("\x00\x03\x00\x0e\x01") + S("\x00\x03\x00\x08\x01"));
    EXPECT_EQ(f.q.counters(), (c{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(f.one_pop(), "<none>");
    // Flags 1 carry no count; any other value does.
    f.user("x");
    f.network();
    f.from_network(S("\x00\x02\x01\x01") + S("\x00\x04\x01\x01\x04\x01"));
    EXPECT_EQ(f.q.outgoing_count(), 0u);
    f.q.request_answer();
    f.q.reconnected(1);
    EXPECT_EQ(f.q.counters(), (c{0, 0, 0, 0, 0, 0}));
}

} // namespace rqueue_test
