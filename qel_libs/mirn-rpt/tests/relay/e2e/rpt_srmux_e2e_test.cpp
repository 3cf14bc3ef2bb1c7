// The service multiplexer against the stand-in relay (Python, with its own
// copy of the wire encodings) in the internal mode: RPC both ways, the
// call time-out, every malformed-length knob ending in a disconnect rather
// than a hang, one closed channel breaking every service, and a redirect.
#include "../../net/net_test_support.h"
#include "../../support/temp_dir.h"
#include "../relay_test_support.h"

#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include "relay_sim_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using relay_e2e::relay_sim;

// Records what the multiplexer reports on its RPC channel. The counters are atomic because tests
// poll them from the test thread while callbacks may run on another.
class rpc_sink : public mirn::rpcWrapperSink {
public:
    void func(const netbuf &request, object<reply> answer) override
    {
        // The prefix proves that the request reached this sink: "from relay" goes back as "answer
        // to from relay", which the first test looks for in the relay's log.
        answer->send(netbuf::from_string("answer to " + request.to_string()));
    }
    void rpc_broken() override { ++broken; }
    void rpc_keepalive() override { ++keepalives; }
    std::atomic<int> broken{0};
    std::atomic<int> keepalives{0};
};

class SRMuxE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("srmux-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        // Copied into a string before the setenv below, which may invalidate the pointer getenv
        // returned. TearDown puts this value back.
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        certs = root + "/certs";
        std::filesystem::create_directories(certs);
        // Must finish before any relay starts, since every scenario names v1.pem and v1.key in
        // this directory. The code starts at -1 so that an exit status never filled in can't pass
        // for success.
        mirn::process maker("/usr/bin/python3", std::vector<std::string>{MIRN_RELAY_CERTS, certs});
        long long code = -1;
        ASSERT_TRUE(maker.wait(60, &code));
        ASSERT_EQ(code, 0);
        counted::SetUp();
    }
    void TearDown() override
    {
        // Null when the test never called start() or has already let go of its multiplexer. The
        // connection is closed while the relay still runs; only then does the relay go.
        if (srmux.raw())
            srmux->disconnect();
        srmux = {};
        relay.reset();
        counted::TearDown();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    // A relay in the internal mode with these more scenario fields.
    relay_sim &make_relay(const std::string &fields)
    {
        // Counted up per fixture (relay0, relay1, ...), because looping tests start several relays
        // and the new one is constructed before the assignment to the member destroys its
        // predecessor.
        const std::string dir = root + "/relay" + std::to_string(relays++);
        std::filesystem::create_directories(dir);
        // The scenario is one JSON object built from text. The extra fields are bare members
        // without outer braces, so "rpc": {...} lands beside "inner_tls"; an empty string adds no
        // comma, which would spoil the JSON.
        std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + certs + R"(/v1.pem", "key": ")" + certs + R"(/v1.key"})";
        if (!fields.empty())
            scenario += ", " + fields;
        scenario += "}";
        relay = std::make_unique<relay_sim>(dir, scenario);
        // EXPECT, as gtest's ASSERT macros return without a value and can't be used in a function
        // that returns a reference.
        EXPECT_GT(relay->port, 0);
        return *relay;
    }
    // Builds a new multiplexer and transport against the current relay, so make_relay has to come
    // first. Exceptions from start_and_wait pass through to the test; the redirect test relies on
    // that.
    bool start()
    {
        srmux = object<mirn::rptSRMux>(new mirn::rptSRMux("e2e"));
        // Set before connecting, since the redirect is reported during start_and_wait. Tests that
        // leave owner null run without a sink.
        if (owner)
            srmux->sink = owner;
        last.clear();
        at = std::make_unique<mirn::AutoTransport>(
            mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(relay->port)}, {"force", "direct"}}, last,
            mirn::qexecutor{}, "e2e");
        // The scenario's relay speaks the inner TLS, so the transport must have settled on the
        // internal mode without being told to.
        EXPECT_EQ(at->get_ssl_mode(), mirn::at_ssl_internal);
        return srmux->start_and_wait(10, mirn::conn_pool_next_queued(), *at, object<mirn::rpcWrapperSink>(rpc),
                                     false, "relay.test", "relay.test", "", "");
    }
    netbuf call(const std::string &payload, long timeout = 10)
    {
        // A reference of its own keeps the wrapper alive through the call, even if the connection
        // breaks meanwhile and the multiplexer lets go of it. The time-out is in seconds and
        // passed as a pointer to the local copy.
        object<mirn::rpcWrapper> w = srmux->rpc;
        return w->call(netbuf::from_string(payload), &timeout);
    }
    bool relay_logged(const std::string &text)
    {
        // Polls, because the relay is another process and its log may lag behind what this side
        // has seen. The text must match the log literally, including the order of keys and the
        // spacing.
        return net_test::eventually([&] { return relay->logged().find(text) != std::string::npos; });
    }

    class owner_sink : public mirn::rptSRMuxSink {
    public:
        // Keeps only the address and leaves the int as it came, so the redirect takes its default
        // course.
        void service_address(const std::string &address, const std::string &, int &) override
        {
            calls.push_back(address);
        }
        std::vector<std::string> calls;
    };

    std::string root, old_home, certs, last;
    int relays = 0;
    std::unique_ptr<relay_sim> relay;
    std::unique_ptr<mirn::AutoTransport> at;
    object<rpc_sink> rpc{new rpc_sink};
    mirn::refc_obj<owner_sink> owner;
    object<mirn::rptSRMux> srmux;
};

TEST_F(SRMuxE2E, RpcCallsBothWaysAndKeepAlives)
{
    // Covers the three ways a reply is picked: "get x" matches the prefix, "anything" is answered
    // because it is the second call, and "plain" matches neither and is echoed.
    make_relay(R"("rpc": {"responses": [{"id": 2, "reply": "second"}, {"prefix": "get ", "reply": "value"}],
                          "default": "echo", "requests": ["from relay"], "keepalive_echo": true,
                          "ok_lines": true})");
    ASSERT_TRUE(start());
    EXPECT_EQ(call("get x").to_string(), "value");
    EXPECT_EQ(call("anything").to_string(), "second"); // call number 2
    EXPECT_EQ(call("plain").to_string(), "plain");
    EXPECT_TRUE(relay_logged(R"("event": "rpc-reply", "id": "r1", "payload": "answer to from relay")"));
    srmux->rpc->ping();
    EXPECT_TRUE(net_test::eventually([&] { return rpc->keepalives == 1; }));
    EXPECT_TRUE(relay_logged(R"("event": "open", "inside_tls": true, "secure": true, "service": "QELRPC")"));
    EXPECT_EQ(rpc->broken, 0);
}

TEST_F(SRMuxE2E, NoReplyEndsInTheCallsTimeOut)
{
    make_relay(R"("rpc": {"no_reply": true})");
    ASSERT_TRUE(start());
    const auto t0 = std::chrono::steady_clock::now();
    try {
        call("silence", 1);
        ADD_FAILURE() << "no time-out";
    } catch (const mirn::exception &e) {
        EXPECT_NE(std::string(e.what()).find("wait"), std::string::npos) << e.what();
    }
    // Shows that the call really waited rather than failing at once; 900 ms against a time-out of
    // one second leaves slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_TRUE(relay_logged(R"("event": "rpc-no-reply")"));
    EXPECT_TRUE(srmux->multiplexer().raw()); // the connection stays
}

// A malformed length line disconnects: the call fails with "cleared" and
// the owner hears rpc_broken, within the call's time-out.
TEST_F(SRMuxE2E, MalformedLengthsDisconnect)
{
    for (const char *knob : {"negative", "no_newline", "oversized"}) {
        SCOPED_TRACE(knob);
        // A fresh sink for each round, so that broken counts from 0 and the check for exactly 1
        // holds every time.
        rpc = object<rpc_sink>(new rpc_sink);
        make_relay(std::string(R"("rpc": {"malformed": ")") + knob + R"("})");
        ASSERT_TRUE(start());
        try {
            // The long time-out keeps the two outcomes apart: a relay that left the call hanging
            // would end in the time-out's message, not in "cleared".
            call("first", 20);
            ADD_FAILURE() << "no failure";
        } catch (const mirn::exception &e) {
            EXPECT_EQ(std::string(e.description()), "cleared");
        }
        EXPECT_TRUE(net_test::eventually([&] { return rpc->broken == 1; }));
        EXPECT_TRUE(net_test::eventually([&] { return !srmux->multiplexer().raw(); }));
        EXPECT_TRUE(relay_logged(std::string(R"("event": "rpc-malformed", "kind": ")") + knob));
        // Dropped before the next round's make_relay replaces the relay this multiplexer was
        // connected to.
        srmux = {};
    }
}

TEST_F(SRMuxE2E, AClosedChannelBreaksEveryService)
{
    for (const char *kind : {"channel-closed", "channel-error"}) {
        SCOPED_TRACE(kind);
        rpc = object<rpc_sink>(new rpc_sink);
        // The relay fails only the QELMSG channel, and only once data arrives on it, so both
        // transports can be opened first.
        make_relay(std::string(R"("fail_on_data": {"QELMSG": ")") + kind + R"("})");
        ASSERT_TRUE(start());
        object<relay_test::recording_sink> msg(new relay_test::recording_sink);
        object<relay_test::recording_sink> plugins(new relay_test::recording_sink);
        object<rptTransport> m = srmux->get_msg_transport(object<rptTransportSink>(msg));
        object<rptTransport> p = srmux->get_transport("PLUGINS", object<rptTransportSink>(plugins), false);
        // This send sets off the failure. Nothing is ever sent on PLUGINS, so its break can only
        // come from the shared connection going down.
        m->send(netbuf::from_string("anything"));
        EXPECT_TRUE(msg->wait_for([&] { return msg->broken_count == 1; }));
        EXPECT_TRUE(plugins->wait_for([&] { return plugins->broken_count == 1; }));
        EXPECT_TRUE(net_test::eventually([&] { return rpc->broken == 1; }));
        // Checked without polling: once rpc_broken has been heard, the multiplexer must already be
        // gone.
        EXPECT_FALSE(srmux->multiplexer().raw());
        srmux = {};
    }
}

TEST_F(SRMuxE2E, ServiceAddressRedirectLeavesNoMultiplexer)
{
    owner = new owner_sink;
    make_relay(R"("fields": {"Service-Address": "relay2.test", "Service-Ports": "443"})");
    try {
        // The relay answers with another address, so the start has to end in the exception;
        // returning at all, with true or false, is a failure.
        start();
        ADD_FAILURE() << "no servicereconnect";
    } catch (const mirn::rptMux::servicereconnect &r) {
        EXPECT_EQ(r.address, "relay2.test");
        EXPECT_EQ(r.ports, "443");
    }
    EXPECT_FALSE(srmux->multiplexer().raw());
    EXPECT_FALSE(srmux->rpc.raw());
    // Exactly one entry: the owner hears of the redirect once, besides the exception that carries
    // the same address.
    EXPECT_EQ(owner->calls, std::vector<std::string>{"relay2.test"});
    EXPECT_TRUE(relay_logged(R"("event": "closed")"));
}

} // namespace
