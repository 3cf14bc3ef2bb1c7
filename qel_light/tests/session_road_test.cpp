// The connect road through the stand-in relay: the calls in their order,
// the connection data, resolution outcomes, redirects and failures.
#include "session_connected.h"

#include <mirn-rpt/relay/auto_transport.h>

namespace {

using namespace qel_light_test;
using qel::control_rpc;

TEST_F(ConnectedSession, NewSessionRunsTheCallsInOrderAndStartsTheChannel)
{
    connect();
    // Resolution, graceful check, language, then the session information.
    ASSERT_TRUE(relay->last_link().wait_request(49)) << dump();
    EXPECT_EQ(relay->all_numbers(), (std::vector<int64_t>{51, 57, 23, 18, 49}));
    auto requests = relay->last_link().taken();
    EXPECT_EQ(requests[0].fields, std::string("123456\x06\x01\x00\x00", 10));
    EXPECT_EQ(config->get("session_params.sid_string"), "sid-1");
    EXPECT_EQ(config->get("session_params.key_string"), "key-1");
    EXPECT_EQ(config->get("session_params.channel_seq"), "0");
    EXPECT_EQ(config->get("connection.to"), "42");
    EXPECT_TRUE(events.wait("running"));
    EXPECT_EQ(config->get("session_params.username"), "alice");
    // The code reaches the launcher before the channel starts.
    auto e = events.taken();
    auto at = [&](const std::string &x) { return std::find(e.begin(), e.end(), x) - e.begin(); };
    EXPECT_LT(at("cb_connected"), at("channel_created 0"));
    EXPECT_LT(at("notify 1 123456"), at("continue"));
    EXPECT_EQ(events.count("slot code=123456 status=connecting"), 1);
    EXPECT_EQ(config->get("connection.status"), "up");
    EXPECT_EQ(config->get("connection.remote_version"), "5.0.0");
    EXPECT_TRUE(s->is_connected());
    // Keep-alive every 30 s and the check every 20 s are scheduled.
    EXPECT_EQ(clock->pending_delays(true), (std::vector<int64_t>{30000, 20000}));
}

TEST_F(ConnectedSession, KnownSessionSendsConnectionDataAndResolvesBySidAndKey)
{
    config->set("session_params.sid_string", "sid-0");
    config->set("session_params.key_string", "key-0");
    config->set("session_params.channel_seq", "0");
    log_capture logs;
    connect();
    auto requests = relay->last_link().taken();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].number, 53);
    std::string fields = requests[0].fields;
    std::map<std::string, std::string> data;
    mirn_packet<std::map<std::string, std::string>>::pop(fields, data);
    EXPECT_EQ(data.at("os"), "linux");
    EXPECT_EQ(data.at("CP_addr"), "relay.test:443");
    EXPECT_EQ(data.at("language"), "en");
    EXPECT_FALSE(data.at("timestamp").empty());
    // The flag is off and the callback object has no attached sessions.
    EXPECT_EQ(data.count("caps"), 0u);
    EXPECT_EQ(requests[1].number, 51);
    EXPECT_EQ(requests[1].fields, std::string("\x00", 1) + "sid-0" + std::string("\x05\x01", 2) + "key-0" +
                                      std::string("\x05\x01", 2));
    // A new sid from the server counts as a restart of the desk; neither
    // sid nor key reaches the log.
    EXPECT_EQ(config->get("session_params.sid_string"), "sid-1");
    EXPECT_TRUE(logs.has("desk has restarted this session")) << logs.all();
    for (const char *secret : {"sid-0", "key-0", "sid-1", "key-1"})
        EXPECT_FALSE(logs.has(secret)) << secret;
}

TEST_F(ConnectedSession, RedirectsReconnectUntilTheServerStops)
{
    int opened = 0;
    relay->script = [&opened](fake_rpc_link &link) {
        standard_script(link);
        ++opened;
        if (opened == 1)
            link.answer_bytes(51, reply_buffer(resolve_value("sid-1", "key-1", 1, "host-b:7615")));
        if (opened == 2)
            link.answer_bytes(57, reply_buffer(string_value("host-c")));
    };
    config->set("connect_params.query_address", "q");
    connect();
    EXPECT_EQ(relay->opens, 3);
    EXPECT_EQ(config->get("connect_params.connect"), "host-c");
    EXPECT_EQ(config->get("connect_params.query_address"), "");
    EXPECT_GE(relay->log.count("disconnect"), 2);
}

TEST_F(ConnectedSession, PausedSessionEndsWithoutAnErrorText)
{
    relay->script = [](fake_rpc_link &link) {
        standard_script(link);
        link.answer_bytes(51, reply_error(control_rpc::E_PAUSE_SESSION, nullptr));
    };
    connect(false);
    ASSERT_TRUE(events.wait("disconnected")) << dump();
    EXPECT_EQ(events.count_prefix("error "), 0);
    EXPECT_EQ(config->count("connect_params"), 0u);
    EXPECT_FALSE(s->channel());
}

TEST_F(ConnectedSession, NewSessionWithADeadRelayReportsTheErrorAndEnds)
{
    relay->open_fails = [] { throw mirn::exception(mirn::find_transport_e); };
    relay->progress_text = "direct <relay.test>\nfailed";
    connect(false);
    ASSERT_TRUE(events.wait_prefix("error ")) << dump();
    std::string text;
    for (auto &e : events.taken())
        if (e.rfind("error ", 0) == 0)
            text = e.substr(6);
    EXPECT_EQ(text, "[output=html]Error connecting to server <_arg _T=\"srv\">relay.test:443</_arg>!<br/><br/>"
                    "[output=html]Could not find any working transport<br/><br/>"
                    "[output=html]Connecting through: <_arg _T=\"progress\">direct &lt;relay.test&gt;<br/>failed</_arg>"
                    "<br/><br/>");
    // The channel made for this attempt never reaches the session and
    // stops: its "stopped" runs the one teardown.
    ASSERT_TRUE(events.wait("disconnected", 3000)) << dump();
    EXPECT_FALSE(s->channel());
    EXPECT_EQ(events.count("disconnected"), 1);
}

TEST_F(ConnectedSession, KnownSessionWithADeadRelayRetriesInsteadOfReporting)
{
    config->set("session_params.sid_string", "sid-0");
    config->set("session_params.key_string", "key-0");
    relay->open_fails = [] { throw mirn::exception(mirn::find_transport_e); };
    connect(false);
    ASSERT_TRUE(clock->wait_pending(1, false)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(clock->pending_delays(false), (std::vector<int64_t>{2000}));
    EXPECT_EQ(config->get("connection.channel_status"), "connect_failed");
    EXPECT_EQ(events.count_prefix("error "), 0);
    // The retry runs the road again once the relay is back.
    relay->open_fails = nullptr;
    ASSERT_TRUE(clock->fire_oneshot());
    ASSERT_TRUE(events.wait("reconnecting")) << dump();
    ASSERT_TRUE(clock->wait_pending(1, false));
    ASSERT_TRUE(clock->fire_oneshot()); // the road's 200 ms start delay
    ASSERT_TRUE(desk->log.wait("version 4.4.0")) << dump();
    EXPECT_EQ(relay->opens, 2);
}

// A stop ends the retries: the one already due is cancelled, so a stopped
// session never runs its road again.
TEST_F(ConnectedSession, AStopCancelsTheRetryAlreadyDue)
{
    config->set("session_params.sid_string", "sid-0");
    config->set("session_params.key_string", "key-0");
    relay->open_fails = [] { throw mirn::exception(mirn::find_transport_e); };
    connect(false);
    ASSERT_TRUE(clock->wait_pending(1, false)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    ASSERT_EQ(clock->pending_delays(false), (std::vector<int64_t>{2000}));
    s->stop();
    EXPECT_EQ(clock->pending_delays(false), std::vector<int64_t>{});
}

TEST_F(ConnectedSession, StopIsIgnoredWhenAskedAndOtherwiseClosesOnTheServer)
{
    connect();
    config->set("session_params.ignore_stop", "true");
    s->stop();
    EXPECT_FALSE(relay->last_link().wait_request(41, 200));
    config->set("session_params.ignore_stop", "false");
    s->stop();
    EXPECT_TRUE(relay->last_link().wait_request(41));
}

} // namespace
