// The multiplexer over real TCP against the stand-in relay (a Python
// program with its own copy of the wire encodings): the handshake, ECHO
// both ways, control messages, and each misbehaving-relay knob.
#include "../../net/net_test_support.h"
#include "../../support/temp_dir.h"

#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/destination.h>
#include <mirn-rpt/relay/netmt_2_tr.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include "relay_sim_support.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;

using relay_e2e::mux_sink;
using relay_e2e::relay_sim;

class MuxE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("mux-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        counted::SetUp();
    }
    void TearDown() override
    {
        // The multiplexer is empty if a test stopped before connect(). Otherwise it is
        // disconnected and released before the base's TearDown and before its folder goes.
        if (mux.raw())
            mux->disconnect();
        mux = {};
        counted::TearDown();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    // Connects a multiplexer to the relay; the transport, or empty.
    object<rptTransport> connect(int port)
    {
        // sink_raw is only a view into the object that sink holds. Each call replaces both, so a
        // pointer kept from an earlier connect() must not be used.
        sink_raw = new mux_sink;
        sink = object<mux_sink>(sink_raw);
        mux = object<mirn::rptMux>(new mirn::rptMux(object<mirn::rptMuxSink>(sink), "geo*.relay.test",
                                                    "geo*.relay.test", "", "", 1, "Qel Light"));
        auto cs = mirn::rpt_netmt_connect_sink::create("mux-e2e", mirn::qexecutor(mirn::conn_pool_next_queued()));
        // The multiplexer is itself the transport's sink, so it has to exist before the connection
        // starts.
        mirn::refc_obj<mirn::i_netmt_connect_sink> outer = cs->make_connect_sink(object<rptTransportSink>(mux));
        mirn::tcp_connect(outer, "127.0.0.1", port);
        return cs->wait_transport();
    }
    std::string root, old_home;
    mux_sink *sink_raw = nullptr;
    object<mux_sink> sink;
    object<mirn::rptMux> mux;
};

TEST_F(MuxE2E, EchoBothWaysAndControlMessages)
{
    relay_sim relay(root, R"({"fields": {"Public-Ip": "10.1.2.3", "Udp-Service-Address": "127.0.0.1",
                               "Udp-Service-Ports": "4500,4501"}, "on_open": ["pong"]})");
    ASSERT_GT(relay.port, 0);
    object<rptTransport> tr = connect(relay.port);
    ASSERT_TRUE(tr.raw());
    mux->start_and_wait(tr, 10, mirn::at_ssl_strict);
    // The relay lists two ports, "4500,4501", and the first is joined to the service address.
    EXPECT_EQ(mux->udp_destination(), "127.0.0.1:4500");
    const int64_t ch = mux->open_channel("ECHO", true);
    // The first channel gets number 2. The expected events of the knob test, such as "closed 2",
    // rest on this.
    EXPECT_EQ(ch, 2);
    std::string sent;
    for (size_t size : {1u, 1024u, 65536u, 300000u}) {
        std::string piece(size, '\0');
        for (size_t i = 0; i < size; ++i)
            piece[i] = char(i * 131 + size);
        // Byte i is (i * 131 + size) modulo 256: the one-byte piece holds 1, and the 300000-byte
        // piece starts with 224. Pieces lost or put in the wrong place therefore change the joined
        // string.
        sent += piece;
        mux->send(ch, netbuf::from_string(piece), false);
    }
    ASSERT_TRUE(sink_raw->wait_for([&] { return sink_raw->echoed[ch].size() >= sent.size(); }));
    // The wait above ended on length alone. With no time to wait, this compares the content under
    // the sink's lock.
    EXPECT_TRUE(sink_raw->wait_for([&] { return sink_raw->echoed[ch] == sent; }, 0));
    EXPECT_TRUE(sink_raw->wait_for([&] { return sink_raw->has("pong pong-data"); }));
    // An unknown service is refused on channel 0.
    const int64_t other = mux->open_channel("NOSUCH", false);
    ASSERT_TRUE(sink_raw->wait_for([&] { return sink_raw->has("error " + std::to_string(other) + " unknown service"); }));
    // The address comes from the relay's Public-Ip field and is looked up by the same name pattern
    // that the multiplexer was given.
    EXPECT_EQ(mirn::my_saved_ip("geo*.relay.test"), "10.1.2.3");
    const std::string log = relay.logged();
    EXPECT_NE(log.find("\"service\": \"ECHO\""), std::string::npos);
    EXPECT_NE(log.find("Connection-Data: SSL"), std::string::npos);
}

TEST_F(MuxE2E, RelayKnobsEndInTheirFailures)
{
    // Where start_ok is false the relay must fail the start and event is unused. An event that
    // begins with "data " names bytes expected on channel 2; any other is matched against the
    // sink's events.
    struct row {
        std::string scenario;
        bool start_ok;
        std::string event; // what the sink hears once started and a channel asked for
    } rows[] = {
        {R"({"silent_after_connect": true})", false, ""},
        {R"({"status": 302})", false, ""},
        {R"({"protocol": "MUXV1"})", false, ""},
        {R"({"endless_header": true})", false, ""},
        // The relay waits for the open, so the start has been checked by then.
        {R"({"on_open": ["oversize"]})", true, "broken"},
        {R"({"on_open": ["channel-closed"]})", true, "closed 2"},
        {R"({"on_open": ["channel-error"]})", true, "error 2 told to fail"},
        // The frame that comes with the reply is delivered though the relay then waits.
        {R"({"first_frame": "early", "silent_after_reply": true})", true, "data early"},
        {R"({"first_frame": "split", "split_writes": true})", true, "data split"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.scenario);
        relay_sim relay(root, r.scenario);
        ASSERT_GT(relay.port, 0);
        object<rptTransport> tr = connect(relay.port);
        ASSERT_TRUE(tr.raw());
        bool ok = true;
        try {
            // The short limit of 2 matters for relays that never finish their reply, as each such
            // row waits until it runs out.
            mux->start_and_wait(tr, 2, mirn::at_ssl_strict);
        } catch (const mirn::exception &) {
            ok = false;
        }
        EXPECT_EQ(ok, r.start_ok);
        if (ok) {
            if (r.event.rfind("data ", 0) == 0) {
                // "data early" leaves "early". No channel is opened for these rows: the bytes must
                // arrive on channel 2 from the relay's first frame alone.
                const std::string want = r.event.substr(5);
                EXPECT_TRUE(sink_raw->wait_for([&] { return sink_raw->echoed[2] == want; }));
            } else {
                // The on_open knobs act only when a channel is asked for, so the request is what
                // sets off the event.
                mux->open_channel("ECHO", false);
                EXPECT_TRUE(sink_raw->wait_for([&] { return sink_raw->has(r.event); }));
            }
        }
        // Disconnects while the relay still runs; its destructor, at the end of the row, then
        // closes its input and waits for it.
        mux->disconnect();
    }
}

} // namespace
