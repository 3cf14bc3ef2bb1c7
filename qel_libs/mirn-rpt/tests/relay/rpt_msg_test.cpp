#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/rpt_msg.h>

#include "memory_link.h"
#include "relay_test_support.h"
#include "../support/global_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using mirn::rptMsg;

class recording_msg_transport : public rptTransport {
public:
    void send(const netbuf &data) override { sent.push_back(netbuf::from_string(data.to_string())); }
    void disconnect() override { ++disconnects; }
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}

    std::vector<netbuf> sent;
    int disconnects = 0;
};

class msg_sink : public mirn::rptMsgSink {
public:
    void stopped() override
    {
        std::lock_guard<std::mutex> l(m);
        ++stops;
        cv.notify_all();
    }
    void message(object<rptMsg> endpoint, std::string name, netbuf &payload) override
    {
        std::lock_guard<std::mutex> l(m);
        names.push_back(name);
        payloads.push_back(payload.to_string());
        locked.push_back(relay_test::global_lock_held_elsewhere());
        from.push_back(endpoint.raw());
        cv.notify_all();
        if (throw_on_message)
            throw mirn::exception("sink fails");
    }
    bool wait_messages(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return names.size() >= n; });
    }
    bool wait_stopped()
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return stops > 0; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<std::string> payloads;
    std::vector<bool> locked;
    std::vector<rptMsg *> from;
    int stops = 0;
    bool throw_on_message = false;
};

struct msg_rig {
    recording_msg_transport *tr = new recording_msg_transport;
    object<rptTransport> tr_h{tr};
    msg_sink *sink = new msg_sink;
    object<mirn::rptMsgSink> sink_h{sink};
    object<rptMsg> msg{new rptMsg(sink_h)};
    msg_rig() { msg->start(tr_h); }
};

std::string pop_string(netbuf &p)
{
    std::string s;
    mirn_packet<std::string>::pop(p, s);
    return s;
}

TEST(RptMsg, SendsPayloadThenNameThenZeroTrailer)
{
    msg_rig r;
    {
        mirn::rptMsgCall c = r.msg->call("software_type");
        mirn_packet<std::string>::push(c.payload, "desk");
        !c;
    }
    ASSERT_EQ(r.tr->sent.size(), 1u);
    netbuf wire = r.tr->sent[0];
    int trailer = -1;
    mirn_packet<int>::pop(wire, trailer);
    EXPECT_EQ(trailer, 0);
    EXPECT_EQ(pop_string(wire), "software_type");
    EXPECT_EQ(pop_string(wire), "desk");
    EXPECT_TRUE(wire.empty());

    // The same bytes as a packet built by hand in that order.
    netbuf expected;
    mirn_packet<std::string>::push(expected, "desk");
    mirn_packet<std::string>::push(expected, "software_type");
    mirn_packet<int>::push(expected, 0);
    EXPECT_EQ(r.tr->sent[0].to_string(), expected.to_string());
}

TEST(RptMsg, CallKeepsTheEndpointAlive)
{
    auto *tr = new recording_msg_transport;
    object<rptTransport> tr_h{tr};
    auto *sink = new msg_sink;
    object<mirn::rptMsgSink> sink_h{sink};
    object<rptMsg> msg{new rptMsg(sink_h)};
    msg->start(tr_h);
    mirn::rptMsgCall c = msg->call("rec");
    msg.reset();
    mirn_packet<int>::push(c.payload, 5);
    !c;
    EXPECT_EQ(tr->sent.size(), 1u);
}

TEST(RptMsg, DeliversNameAndPayloadUnderTheGlobalLock)
{
    struct receive_case {
        const char *name;
        std::string wire;
        std::string got_name;
        std::string got_payload;
    };
    netbuf full;
    mirn_packet<std::string>::push(full, "x");
    rptMsg::frame(full, "rec");
    netbuf no_payload;
    rptMsg::frame(no_payload, "ping");
    const std::vector<receive_case> cases = {
        {"name and payload", full.to_string(), "rec", ""},
        {"no payload", no_payload.to_string(), "ping", ""},
        {"nothing at all", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        msg_rig r;
        mirn::mirn_lock();
        r.msg->received(netbuf::from_string(c.wire));
        mirn::mirn_unlock();
        ASSERT_EQ(r.sink->names.size(), 1u);
        EXPECT_EQ(r.sink->names[0], c.got_name);
        EXPECT_TRUE(r.sink->locked[0]);
        EXPECT_EQ(r.sink->from[0], r.msg.raw());
        if (c.got_name == "rec") {
            netbuf p = netbuf::from_string(r.sink->payloads[0]);
            EXPECT_EQ(pop_string(p), "x");
        } else {
            EXPECT_EQ(r.sink->payloads[0], c.got_payload);
        }
    }
}

TEST(RptMsg, SinkFailureOrBreakStopsForGood)
{
    for (bool by_break : {false, true}) {
        SCOPED_TRACE(by_break ? "broken" : "sink throws");
        relay_test::log_capture log;
        msg_rig r;
        if (by_break) {
            r.msg->broken();
        } else {
            r.sink->throw_on_message = true;
            netbuf m;
            rptMsg::frame(m, "rec");
            r.msg->received(m);
        }
        EXPECT_EQ(r.tr->disconnects, 1);
        EXPECT_EQ(r.sink->stops, 1);
        EXPECT_TRUE(log.has("stop"));
        netbuf p;
        try {
            r.msg->send("late", p);
            ADD_FAILURE() << "send after stop";
        } catch (const mirn::exception &e) {
            EXPECT_NE(e.description().find("'send'"), std::string::npos);
        }
        r.msg->stop();
        EXPECT_EQ(r.tr->disconnects, 1);
        EXPECT_EQ(r.sink->stops, 1);
        // Nothing reaches the sink any more.
        netbuf m;
        rptMsg::frame(m, "after");
        r.msg->received(m);
        EXPECT_EQ(r.sink->names.size(), by_break ? 0u : 1u);
    }
}

TEST(RptMsg, SendWithoutTransportThrows)
{
    object<rptMsg> msg{new rptMsg(object<mirn::rptMsgSink>(new msg_sink))};
    netbuf p;
    EXPECT_THROW(msg->send("x", p), mirn::exception);
}

TEST(RptMsg, MessagesBothWaysOverALink)
{
    auto [end_a, end_b] = relay_test::memory_link::make();
    auto *sink_a = new msg_sink;
    auto *sink_b = new msg_sink;
    // The test keeps the sinks: the endpoints drop theirs when they stop.
    object<mirn::rptMsgSink> sink_a_h{sink_a}, sink_b_h{sink_b};
    object<rptMsg> a{new rptMsg(sink_a_h)};
    object<rptMsg> b{new rptMsg(sink_b_h)};
    end_a->set_sink(a);
    end_b->set_sink(b);
    a->start(end_a);
    b->start(end_b);
    for (int i = 0; i < 3; ++i) {
        mirn::rptMsgCall c = a->call("to_b");
        mirn_packet<int>::push(c.payload, i);
        !c;
    }
    {
        mirn::rptMsgCall c = b->call("to_a");
        mirn_packet<std::string>::push(c.payload, "hello");
        !c;
    }
    ASSERT_TRUE(sink_b->wait_messages(3));
    ASSERT_TRUE(sink_a->wait_messages(1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sink_b->names[size_t(i)], "to_b");
        netbuf p = netbuf::from_string(sink_b->payloads[size_t(i)]);
        int v = -1;
        mirn_packet<int>::pop(p, v);
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(sink_a->names[0], "to_a");
    a->stop();
    EXPECT_TRUE(sink_b->wait_stopped());
    EXPECT_EQ(sink_a->stops, 1);
}

} // namespace
