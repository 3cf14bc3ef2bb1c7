// What the desk sends on the peer channel and how the session answers:
// routing, the version handshake, remote state, secrets, status handling,
// retries, the liveness check and the one teardown.
#include "session_connected.h"

#include <future>

namespace {

using namespace qel_light_test;

using qel_light_test::packet_string;

TEST_F(ConnectedSession, MainStreamRouting)
{
    connect();
    const std::string sysinfo = packet_string("payload");
    const std::pair<std::string, std::string> cases[] = {
        {"module_plugin_offer 1", "plugin_message offer 1"},
        {"show_desktop", "desktop show_desktop"},
        {"local_user_pasive", "desktop local_user_pasive"},
        {"fwd_cmd zoom", "desktop fwd_cmd zoom"},
        {"WhiteboardTimeout=5", "desktop WhiteboardTimeout=5"},
        {sysinfo + packet_string("remote_info"), "sysinfo " + sysinfo},
        {sysinfo + packet_string("msinfo32"), "sysinfo " + sysinfo},
        {"remote_infoX", "sysinfo_init remote_infoX"},
        {"remote_inf_y", "sysinfo_init remote_inf_y"},
        {"remote_call" + packet_string("x"), "remote_call remote_call" + packet_string("x")},
        {"my_intern_reconnect", "reconnecting_session"},
    };
    for (const auto &[bytes, event] : cases) {
        SCOPED_TRACE(event);
        events.clear();
        desk_send(bytes);
        EXPECT_EQ(events.count(event), 1);
    }
    EXPECT_EQ(events.count("restarting"), 1);
    // Dropped or ignored without a trace.
    events.clear();
    for (const std::string bytes : {"direct_connection 1", "remote_state", "show_desktop2", "ping_call"})
        desk_send(bytes);
    desk_channel->send(3, netbuf::from_string("plug-in data"));
    ASSERT_TRUE(events.wait("channel 3 plug-in data"));
    events.erase_prefix("desktop fwd_cmd sync ");
    EXPECT_EQ(events.taken(), (std::vector<std::string>{"channel 3 plug-in data"}));
}

TEST_F(ConnectedSession, VersionHandshakeAnnouncesRemoteCallsAndCountsRestarts)
{
    connect();
    const std::string announcement = "remote_call" + packet_string("message.remote") + std::string("\x01\x01", 2) +
                                     packet_string("c");
    ASSERT_TRUE(desk->log.wait(announcement)) << dump();
    EXPECT_EQ(events.count("connected"), 1);
    EXPECT_EQ(desk->log.count_prefix("connection_time"), 0);
    clock->mono += 7000;
    events.clear();
    desk_send("version 5.0.1");
    EXPECT_EQ(events.count("continue"), 1);
    ASSERT_TRUE(desk->log.wait("connection_time 7")) << dump();
    EXPECT_EQ(config->get("connection.remote_version"), "5.0.1");
    auto lines = plugins->chat_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("text"), "[output=gui]has restarted the connection.");
    EXPECT_EQ(lines.back().at("tag"), "client");

    desk_send("connection_time 100");
    EXPECT_EQ(s->session_duration(), 100);
    qeljson::element d;
    ASSERT_TRUE(config->get("connection.session_duration", d));
    EXPECT_EQ(d.to_javascript(), "100");
}

TEST_F(ConnectedSession, RemoteStateBothWays)
{
    connect();
    std::string in("remote_state\0", 13);
    mirn_packet<std::map<std::string, std::string>>::push(in, {{"k", "v"}, {"n", "1"}});
    desk_send(in);
    EXPECT_EQ(config->get("remote_state.k"), "v");
    // A map that does not decode changes nothing.
    desk_send(std::string("remote_state\0\x09", 14));
    EXPECT_EQ(config->get("remote_state.n"), "1");

    s->send_remote_state("screen", "on");
    std::string out("remote_state\0", 13);
    mirn_packet<std::map<std::string, std::string>>::push(out, {{"screen", "on"}});
    EXPECT_TRUE(desk->log.wait(out));
}

TEST_F(ConnectedSession, ChannelSecretsAreAdoptedAndNeverLogged)
{
    connect();
    log_capture logs;
    std::string secrets;
    mirn_packet<std::map<std::string, std::string>>::push(
        secrets, {{"m_sid_string", "SIDVALUE"}, {"m_key_string", "KEYVALUE"}, {"m_sec_1", "LOCALSECRET"},
                  {"m_sec_2", "REMOTESECRET"}});
    desk_send(secrets);
    std::map<std::string, std::string> got;
    s->channel()->secret_get(got);
    EXPECT_EQ(got["secret_local"], "LOCALSECRET");
    EXPECT_EQ(got["secret_remote"], "REMOTESECRET");
    EXPECT_TRUE(logs.has("got sid string"));
    EXPECT_TRUE(logs.has("channel secrets (")) << logs.all();
    for (const char *secret : {"SIDVALUE", "KEYVALUE", "LOCALSECRET", "REMOTESECRET", "sid-1", "key-1"})
        EXPECT_FALSE(logs.has(secret)) << secret;
}

TEST_F(ConnectedSession, RetryDelaysGrowToThirtySecondsAndResetOnConnected)
{
    connect();
    std::vector<int64_t> delays;
    for (int i = 0; i < 17; ++i) {
        s->channel_status_handle("connect_failed", 0);
        delays.push_back(clock->pending_delays(false).back());
    }
    const std::vector<int64_t> expected{2000,  4000,  6000,  8000,  10000, 12000, 14000, 16000, 18000,
                                        20000, 22000, 24000, 26000, 28000, 30000, 30000, 30000};
    EXPECT_EQ(delays, expected);
    // Only the latest retry stays scheduled.
    EXPECT_EQ(clock->pending_delays(false).size(), 1u);
    s->channel_status_handle("connected", 0);
    s->channel_status_handle("connect_failed", 0);
    EXPECT_EQ(clock->pending_delays(false).back(), 2000);
    EXPECT_EQ(config->get("connection.channel_status"), "connect_failed");
}

TEST_F(ConnectedSession, ConnectionCheckReportsInactivityAndReturn)
{
    connect();
    const int64_t t0 = s->last_peer_contact_ms();
    auto statuses = [&] { return config->get("connection.status"); };
    auto inactive = [&] {
        int n = 0;
        for (auto &l : plugins->chat_lines())
            n += l.at("text") == "[output=gui]Connection inactive.";
        return n;
    };
    clock->wall = t0 + 45000;
    s->check_connection();
    EXPECT_EQ(inactive(), 1);
    EXPECT_EQ(statuses(), "down");
    clock->wall = t0 + 45000 + 38000;
    s->check_connection();
    EXPECT_EQ(inactive(), 1);
    clock->wall = t0 + 45000 + 39000;
    s->check_connection();
    EXPECT_EQ(inactive(), 2);
    clock->wall += 1000;
    desk_send("ping_call");
    s->check_connection();
    EXPECT_EQ(statuses(), "up");
    EXPECT_EQ(plugins->chat_lines().back().at("text"), "[output=gui]Connection reestablished.");
    EXPECT_TRUE(s->is_connected());
}

TEST_F(ConnectedSession, KeepAlivePingsThePeerOrTheServer)
{
    connect();
    s->keep_alive_task();
    EXPECT_TRUE(desk->log.wait("ping_call"));
}

TEST_F(ConnectedSession, DeskCloseGivesOneTeardown)
{
    connect();
    // The session stops its channel at once: nothing behind the word is
    // read, so wait for the teardown itself.
    desk_channel->send(-1, netbuf::from_string("close_connection"));
    ASSERT_TRUE(events.wait("disconnected")) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(events.count("disconnected"), 1);
    EXPECT_EQ(events.count("notify 0 0"), 1);
    EXPECT_THROW(s->callback(), mirn::exception);
    // A later report only records its word.
    s->channel_status_handle("stopped", 0);
    EXPECT_EQ(events.count("disconnected"), 1);
    EXPECT_EQ(config->get("connection.channel_status"), "stopped");
}

// The channel's stop tears the relay link down, so it waits for the
// session's close call: held on the relay, the peer stays connected.
TEST_F(ConnectedSession, DeskCloseStopsTheChannelAfterTheRelaysClose)
{
    connect();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    relay->last_link().answer(41, [gate](const rpc_request &) {
        gate.wait_for(std::chrono::seconds(10));
        return reply_status(2);
    });
    desk_channel->send(-1, netbuf::from_string("close_connection"));
    ASSERT_TRUE(relay->last_link().wait_request(41)) << dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.count("disconnected"), 0) << dump();
    release.set_value();
    ASSERT_TRUE(events.wait("disconnected")) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(events.count("disconnected"), 1);
}

TEST_F(ConnectedSession, RemoteStateArrivesInOrderAcrossLinkKills)
{
    connect();
    const int total = 300;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;
    recording_sink sink;
    sink.hook = [&] {
        std::string v = config->get("remote_state.n");
        std::lock_guard<std::mutex> l(m);
        seen.push_back(std::stoi(v));
        cv.notify_all();
    };
    config->notify_manage("remote_state.n", &sink, true, false);
    auto send_range = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            std::string msg("remote_state\0", 13);
            mirn_packet<std::map<std::string, std::string>>::push(msg, {{"n", std::to_string(i)}});
            desk_channel->send(-1, netbuf::from_string(msg));
        }
    };
    auto reached = [&](int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return int(seen.size()) >= n; });
    };
    // Two thirds go first, so the first kill finds traffic on its way; the
    // last third follows the first reconnect.
    send_range(0, 2 * total / 3);
    for (int kill = 1; kill <= 2; ++kill) {
        ASSERT_TRUE(reached(kill * total / 3)) << dump();
        relay->mt->kill_current();
        // The session reconnects the relay after its start delay.
        ASSERT_TRUE(clock->wait_pending(1, false)) << dump();
        ASSERT_TRUE(clock->fire_oneshot());
        ASSERT_TRUE(desk->log.wait_for_count("status session_connect", kill + 1)) << dump();
        if (kill == 1)
            send_range(2 * total / 3, total);
    }
    ASSERT_TRUE(reached(total)) << dump();
    config->notify_manage("remote_state.n", &sink, false, false);
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(int(seen.size()), total);
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(seen[i], i);
    EXPECT_EQ(relay->opens, 3);
    EXPECT_EQ(events.count("disconnected"), 0);
}

} // namespace
