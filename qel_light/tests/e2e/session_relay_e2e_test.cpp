// A session in this process, the stand-in relay and the operator's end
// (tools/operator_sim) as processes: the whole road over real sockets, the
// relay's session table answering the control calls and pairing the peer
// channel by session.
#include "../session_connected.h"

#include <qel_light/session/connect_mux.h>

#include <relay/e2e/relay_sim_support.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <sys/stat.h>

namespace {

using namespace qel_light_test;
using relay_e2e::line_child;
using relay_e2e::relay_sim;

const std::string k_code = "123456";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SessionRelayE2E : ::testing::Test {
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("session-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        ASSERT_EQ(mkdir((root + "/operator").c_str(), 0700), 0);
        session_layer();
        qel_light::configuration_reset_tree();
        config = qel_light::configuration_simple("");
        config->set("session_params.code", k_code);
        config->set_map("platform_info", {{"os", "linux"}});
        // The host's deployment settings: the desk's CA and the DH group.
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, read_file(root + "/peer-ca.pem"),
                                   xstd::memory);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::memory);
        notifier = new recording_notifier(events);
    }

    void TearDown() override
    {
        if (desk)
            desk->end();
        if (s) {
            if (auto ch = s->channel()) {
                ch->stop(0, true);
                events.wait("disconnected", 5000);
            }
            s->mux_disconnect();
        }
        drain(qel_light::ThreadPool::connect);
        drain(qel_light::ThreadPool::commands);
        relay.reset();
        handle.reset();
        drain(qel_light::ThreadPool::commands);
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }

    // The relay in the internal mode with a session table; `more` adds
    // scenario keys.
    void start_relay(const std::string &sessions, const std::string &more = "")
    {
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
            "sessions": )" + sessions + more + "}";
        relay = std::make_unique<relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        config->set_map("connect_params", {{"connect", "127.0.0.1:" + std::to_string(relay->port)},
                                           {"original", "relay.test:" + std::to_string(relay->port)},
                                           {"force", "direct"},
                                           {"retry", "1"}});
    }

    void start_desk(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--port=" + std::to_string(relay->port), "--code=" + k_code,
                                         "--certs=" + root, "--root=" + root + "/operator"};
        args.insert(args.end(), more.begin(), more.end());
        desk = std::make_unique<line_child>(QEL_OPERATOR_SIM, args);
    }

    void start_session()
    {
        s = new recording_session(events);
        handle = object<qel_light::session>(s);
        s->set_plugins(plugins);
        s->set_relay_connector(std::make_shared<qel_light::connect_mux>(config));
        s->init(config, notifier);
        s->connect();
    }

    // The names of the control calls the relay saw, in order.
    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        std::istringstream in(relay->logged());
        const std::regex name("\"name\": \"([a-z_0-9]+)\"");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (line.find("\"event\": \"session-call\"") != std::string::npos && std::regex_search(line, m, name))
                out.push_back(m[1]);
        }
        return out;
    }
    size_t logged_count(const std::string &event)
    {
        std::istringstream in(relay->logged());
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find("\"event\": \"" + event + "\"") != std::string::npos;
        return n;
    }
    std::string dump()
    {
        std::string out = "session:";
        for (auto &e : events.taken())
            out += "\n  " + e;
        out += "\ndesk:";
        if (desk)
            for (auto &l : desk->lines())
                out += "\n  " + l;
        return out;
    }

    std::string root, old_home;
    event_log events;
    std::shared_ptr<recording_plugins> plugins = std::make_shared<recording_plugins>(events);
    qel_light::configuration_ref config;
    qel_light::notification_ref notifier;
    std::unique_ptr<relay_sim> relay;
    std::unique_ptr<line_child> desk;
    recording_session *s = nullptr;
    object<qel_light::session> handle;
};

const std::string k_host_version = R"({"event":"version","version":"4.4.0"})";

TEST_F(SessionRelayE2E, ACodeReachesTheDeskAndServerAndPeerCommandsAct)
{
    start_relay(R"({"table": [{"code": ")" + k_code + R"(", "username": "ann"}],
                    "after_resolve": [{"word": "send_chat_live"}]})");
    start_desk({"--no-version"});
    start_session();
    ASSERT_TRUE(desk->wait_line(k_host_version, 60)) << dump();
    const std::vector<std::string> road = {"resolve_session2", "i_am_client3", "check_graceful", "language"};
    std::vector<std::string> seen = calls();
    ASSERT_GE(seen.size(), road.size()) << relay->logged();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), road);
    ASSERT_TRUE(events.wait("rpc send_chat_live", 20000)) << dump();

    // Only the desk's "version" brings the connection up.
    EXPECT_NE(config->get("connection.status"), "up");
    ASSERT_TRUE(desk->say("version"));
    ASSERT_TRUE(events.wait("continue", 20000)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(config->get("connection.status"), "up");
    EXPECT_EQ(config->get("connection.remote_version"), "5.0.0");
    // The host's answer to it: the remote-call announcement.
    ASSERT_TRUE(desk->wait_line(R"({"event":"remote_call","kind":"c","names":["message.remote"]})", 20)) << dump();

    // Server commands from the relay's control input.
    ASSERT_TRUE(relay->say(R"(server {"word": "open_at_end ", "arg": "https://example.test/end"})"));
    ASSERT_TRUE(events.wait("rpc open_at_end https://example.test/end", 20000)) << dump();
    ASSERT_TRUE(relay->say(R"(server {"features": {"chat": {"v": "1"}}})"));
    ASSERT_TRUE(events.wait_prefix("rpc features", 20000)) << dump();
    ASSERT_TRUE(relay->say(R"(server {"notice": {"message": "<b>hi</b>", "msgbox": "1"}})"));
    ASSERT_TRUE(events.wait_prefix("message ", 20000)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(config->get("options.open_at_end"), "https://example.test/end");
    EXPECT_EQ(config->get("features.chat.v"), "1");
    EXPECT_EQ(events.count("message Message from the Rendavo|&lt;b&gt;hi&lt;/b&gt;|1025"), 1) << dump();
    qeljson::element live;
    ASSERT_TRUE(config->get("options.send_chat_live", live));

    // Remote state and the connection time from the desk.
    ASSERT_TRUE(desk->say("state mode=view"));
    ASSERT_TRUE(desk->say("text connection_time 30"));
    ASSERT_TRUE(desk->say("text ping_call"));
    ASSERT_TRUE(desk->say("stream 7 hello"));
    ASSERT_TRUE(events.wait("channel 7 hello", 20000)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(config->get("remote_state.mode"), "view");

    // The desk's "close_connection": one teardown, and the session closes
    // on the relay once.
    ASSERT_TRUE(desk->say("close_connection"));
    ASSERT_TRUE(events.wait("disconnected", 20000)) << dump();
    ASSERT_TRUE(desk->wait([](const std::vector<std::string> &all) {
        return std::find(all.begin(), all.end(), R"({"event":"status","status":"broken"})") != all.end();
    }, 20)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(events.count("disconnected"), 1) << dump();
    // The commands before the end were answered with empty results; the
    // session's close made the relay close the session once.
    const std::string log = relay->logged();
    for (const char *id : {"s1", "s2", "s3", "s4"})
        EXPECT_NE(log.find(std::string("\"event\": \"rpc-reply\", \"id\": \"") + id + "\", \"payload\": \"\""),
                  std::string::npos)
            << id;
    // The relay logs the close when it has handled call 41, which may come
    // after the desk has heard the link break.
    for (int i = 0; i < 100 && logged_count("session-closed") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(logged_count("session-closed"), 1u) << relay->logged();
}

// A stop from the host (the tray's "stop"): the relay hears one close call
// and answers it with its "close_connection", which ends the channel without
// a second close call. No desk has joined, so nothing but that answer ends
// the channel.
TEST_F(SessionRelayE2E, AStopClosesTheSessionAtTheRelayWithOneCloseCall)
{
    start_relay(R"({"table": [{"code": ")" + k_code + R"("}]})");
    start_session();
    // The session is resolved and its peer channel waits for the desk.
    ASSERT_TRUE(events.wait("running", 20000)) << dump();
    s->stop();
    ASSERT_TRUE(events.wait_prefix("rpc close_connection", 20000)) << dump();
    ASSERT_TRUE(events.wait("disconnected", 20000)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    ASSERT_TRUE(drain(qel_light::ThreadPool::connect));
    const std::vector<std::string> seen = calls();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "close_session"), 1) << relay->logged();
    EXPECT_EQ(logged_count("session-closed"), 1u) << relay->logged();
    EXPECT_EQ(logged_count("session-close-again"), 0u) << relay->logged();
    EXPECT_EQ(events.count("disconnected"), 1) << dump();
}

// The server commands that end a session: each gives one teardown; after
// "dont_reconnect" a broken link ends it instead of a reconnect.
TEST_F(SessionRelayE2E, ServerCommandsThatEndTheSession)
{
    struct ending {
        const char *word;
        bool kill_link;
    };
    for (const ending &c : {ending{"close_connection", false}, ending{"pause_connection", false},
                            ending{"dont_reconnect", true}}) {
        SCOPED_TRACE(c.word);
        start_relay(R"({"table": [{"code": ")" + k_code + R"("}]})");
        start_desk();
        start_session();
        ASSERT_TRUE(desk->wait_line(k_host_version, 60)) << dump();
        ASSERT_TRUE(events.wait("continue", 20000)) << dump();
        ASSERT_TRUE(relay->say(std::string(R"(server {"word": ")") + c.word + R"("})"));
        if (c.kill_link) {
            ASSERT_TRUE(events.wait(std::string("rpc ") + c.word, 20000)) << dump();
            ASSERT_TRUE(relay->say("kill first"));
        }
        ASSERT_TRUE(events.wait("disconnected", 20000)) << dump();
        ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
        EXPECT_EQ(events.count("disconnected"), 1) << dump();
        EXPECT_EQ(events.count("reconnecting"), 0) << dump();
        TearDown();
        s = nullptr;
        desk.reset();
        events.clear();
        SetUp();
    }
}

TEST_F(SessionRelayE2E, NumberedRemoteStatesCrossTwoLinkKillsInOrder)
{
    start_relay(R"({"table": [{"code": ")" + k_code + R"("}]})", R"(, "pairing": {"kill_after": [30000, 70000]})");
    start_desk();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> values;
    recording_sink sink;
    sink.hook = [&] {
        const std::string v = config->get("remote_state.n");
        std::lock_guard<std::mutex> l(m);
        if (values.empty() || values.back() != v)
            values.push_back(v);
        cv.notify_all();
    };
    config->notify_manage("remote_state.n", &sink, true, false);
    start_session();
    ASSERT_TRUE(desk->wait_line(k_host_version, 60)) << dump();
    ASSERT_TRUE(desk->say("states 2000 n"));
    {
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return !values.empty() && values.back() == "2000"; }))
            << values.size() << " values\n" << dump();
    }
    config->notify_manage("remote_state.n", &sink, false, false);
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(values.size(), 2000u);
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], std::to_string(i + 1)) << "at " << i;
    EXPECT_EQ(logged_count("l2-kill"), 2u) << relay->logged();
}

TEST_F(SessionRelayE2E, TheRelaysRedirectReachesTheSecondInstance)
{
    start_relay(R"({"table": [{"code": ")" + k_code + R"("}]})",
                R"(, "fields": {"Service-Address": "127.0.0.2", "Service-Here": "0"}, "second_instance": {})");
    config->set("connect_params.query_address", "1");
    start_desk({"--host=127.0.0.2"});
    start_session();
    ASSERT_TRUE(desk->wait_line(k_host_version, 60)) << dump();
    EXPECT_EQ(config->get("connect_params.connect"), "127.0.0.2:" + std::to_string(relay->port));
    EXPECT_EQ(config->get("connect_params.query_address"), "");
    const std::string log = relay->logged();
    EXPECT_NE(log.find("\"local\": \"127.0.0.2\""), std::string::npos) << log;
}

// A relay whose start fails is named in the host's log with the reason,
// each time the host tries it.
TEST_F(SessionRelayE2E, AFailedRelayStartIsLoggedWithItsReason)
{
    log_capture log;
    start_relay(R"({"table": [{"code": ")" + k_code + R"("}]})", R"(, "protocol": "MUXV1")");
    start_session();
    EXPECT_TRUE(log.wait("relay handshake failed: protocol MUXV1 is not supported", 60000)) << log.all();
    EXPECT_NE(config->get("connection.status"), "up");
}

TEST_F(SessionRelayE2E, ADeskOfAnotherCaNeverGetsAByte)
{
    start_relay(R"({"table": [{"code": ")" + k_code + R"("}]})");
    start_desk({"--foreign"});
    start_session();
    // Two failed handshakes at least: the desk's transport broke each time.
    ASSERT_TRUE(desk->wait([](const std::vector<std::string> &all) {
        return std::count(all.begin(), all.end(), R"({"event":"status","status":"broken"})") >= 2;
    }, 60)) << dump();
    for (const std::string &line : desk->lines())
        EXPECT_EQ(line.find("\"status\":\"session_connect\""), std::string::npos) << dump();
    for (const std::string &line : desk->lines())
        EXPECT_EQ(line.find("\"event\":\"version\""), std::string::npos) << dump();
    EXPECT_EQ(events.count("session_connect"), 0) << dump();
}

// Endings of a new session: the relay's pause, an unknown code, a dead relay.
TEST_F(SessionRelayE2E, EndingsOfANewSession)
{
    struct ending {
        const char *name;
        std::string sessions;
        bool dead;
        std::string error; // a part of cb_error's text; empty: no cb_error
    };
    const std::vector<ending> cases = {
        {"pause", R"({"table": [{"code": ")" + k_code + R"(", "knobs": {"51": {"error": 17}}}]})", false, ""},
        {"no session", R"({"table": [{"code": "999"}]})", false, "Session does not exist"},
        {"dead relay", R"({"table": []})", true, "Could not find any working transport"},
    };
    for (const ending &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        start_relay(c.sessions);
        if (c.dead)
            relay.reset();
        start_session();
        if (c.error.empty()) {
            ASSERT_TRUE(events.wait("disconnected", 30000)) << dump();
            EXPECT_EQ(config->get("connect_params.connect"), "");
            EXPECT_EQ(events.count_prefix("error "), 0) << dump();
        } else {
            ASSERT_TRUE(events.wait_prefix("error ", 30000)) << dump();
            const auto all = events.taken();
            const auto it = std::find_if(all.begin(), all.end(), [](const std::string &e) { return e.rfind("error ", 0) == 0; });
            EXPECT_NE(it->find(c.error), std::string::npos) << *it;
            // Nothing is left running: the new channel never came.
            EXPECT_FALSE(s->channel());
        }
        if (!c.dead) {
            EXPECT_EQ(calls().front(), "resolve_session2");
        }
        TearDown();
        s = nullptr;
        SetUp();
    }
}

} // namespace
