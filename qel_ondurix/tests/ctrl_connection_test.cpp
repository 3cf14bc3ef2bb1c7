// The per-grid connection object: the decision to connect, the watchdog,
// the lost link and its reconnect delay, the handshake, registration and
// login reactions, settings changes, rebuilds and destruction; the control
// RPC is a test connection that records what it sends, and the owner a
// recorder of the registry calls.
#include "ctrl_connection_support.h"

#include <mirn-rpt/core/flag.h>

#include <QPointer>

#include <algorithm>
#include <memory>

namespace {

using namespace ondurix_test;
using qel_jox::CtrlConnection;

class CtrlConnectionTest : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        CtrlConnection::hooks().list_timer = [this](int ms, std::function<void()> fn) {
            list_delays.push_back(ms);
            list_due.push_back(std::move(fn));
        };
        flag_test_code = mirn_flag_init_system()->find("2017-11-17 remove test code");
        ASSERT_NE(flag_test_code, nullptr);
        flag_test_code->set(false, false);
        set_system_value("Qel Ondurix\\enabled", "true");
        def = stored_def("Grid One");
        def.save_jox_clients({"op1"}, false);
        qel_jox::control_rpc::g_server_mode = true;
    }
    void TearDown() override
    {
        connection.reset();
        owner.reset();
        flag_test_code->set(true, false);
        qt_connection_test::TearDown();
    }
    CtrlConnection *make(const qel_jox::connection_def &d)
    {
        connection.reset();
        owner = std::make_unique<registry_recorder>();
        connection.reset(new CtrlConnection(owner.get(), d));
        QObject::connect(connection.get(), &CtrlConnection::sig_repeatConnection,
                         [this](int ms) { repeats.push_back(ms); });
        repeats.clear();
        return connection.get();
    }
    qel_jox::connection_def def{xstd::system};
    std::unique_ptr<registry_recorder> owner;
    std::unique_ptr<CtrlConnection> connection;
    std::vector<int> repeats;
    std::vector<int> list_delays;
    std::vector<std::function<void()>> list_due;
    flag::item_api *flag_test_code = nullptr;
};

TEST_F(CtrlConnectionTest, ConstructionRegistersWithTheOwnerAndChecksHalfASecondLater)
{
    CtrlConnection *c = make(def);
    ASSERT_EQ(owner->registered.size(), 1u);
    EXPECT_EQ(owner->registered[0], std::make_pair(c, true));
    EXPECT_TRUE(c->watchdog().isActive());
    EXPECT_EQ(c->watchdog().interval(), 300000);
    EXPECT_TRUE(started.empty());
    ASSERT_TRUE(run_until([&] { return !started.empty(); }, 5000));
    EXPECT_EQ(last()->definition.grid_conf, "Grid One");
}

TEST_F(CtrlConnectionTest, TheServiceConnectsOnlyWhenSwitchedOnWithAGrantedClient)
{
    struct row {
        bool service;
        const char *enabled;
        qel_jox::string_set clients;
        bool connects;
    } rows[] = {
        {true, "true", {"op1"}, true},   {true, "false", {"op1"}, false}, {true, "TRUE", {"op1"}, false},
        {true, "", {"op1"}, false},      {true, "true", {}, false},       {false, "false", {}, true},
    };
    for (const row &r : rows) {
        qel_jox::control_rpc::g_server_mode = r.service;
        set_system_value("Qel Ondurix\\enabled", r.enabled);
        def.save_jox_clients(r.clients, false);
        CtrlConnection *c = make(def);
        started.clear();
        mirn_test::log_capture log;
        c->check_connect();
        EXPECT_EQ(started.size(), r.connects ? 1u : 0u) << r.enabled << " " << r.service;
        EXPECT_TRUE(log.has(std::string("check_connect2 ") + (r.connects ? "true" : "false"))) << r.enabled;
        // A second check finds the connection present.
        c->check_connect();
        EXPECT_EQ(started.size(), r.connects ? 1u : 0u);
    }
}

TEST_F(CtrlConnectionTest, TheWatchdogFollowsPongsAndThePingInterval)
{
    CtrlConnection *c = make(def);
    c->on_rpc_ping_interval(120000);
    EXPECT_EQ(c->watchdog().interval(), 180000);
    c->on_rpc_pong();
    EXPECT_EQ(c->watchdog().interval(), 180000);
    EXPECT_TRUE(c->watchdog().isActive());
    c->on_rpc_broken();
    EXPECT_EQ(c->watchdog().interval(), 300000);
}

TEST_F(CtrlConnectionTest, AWatchdogThatFiresDropsTheLinkAndSchedulesAReconnect)
{
    CtrlConnection::hooks().watchdog_margin_ms = 20;
    CtrlConnection *c = make(def);
    c->check_connect();
    ASSERT_EQ(started.size(), 1u);
    test_connection *rpc = last();
    c->on_rpc_ping_interval(10);
    ASSERT_TRUE(run_until([&] { return !repeats.empty(); }, 5000));
    EXPECT_EQ(repeats.front(), 10000);
    EXPECT_FALSE(c->rpc);
    EXPECT_EQ(rpc->disconnects(), 1);
}

TEST_F(CtrlConnectionTest, ALostLinkReconnectsAfterTheFlagsDelayUnlessParked)
{
    CtrlConnection *c = make(def);
    c->check_connect();
    c->on_rpc_registered(false);
    ASSERT_TRUE(c->is_registered());
    c->on_rpc_broken();
    EXPECT_FALSE(c->is_registered());
    EXPECT_EQ(repeats, std::vector<int>{10000});

    flag_test_code->set(false, true);
    repeats.clear();
    for (int i = 0; i < 40; ++i)
        c->on_rpc_broken();
    ASSERT_EQ(repeats.size(), 40u);
    for (int ms : repeats) {
        EXPECT_GE(ms, 30000);
        EXPECT_LE(ms, 299000);
        EXPECT_EQ(ms % 1000, 0);
    }
    EXPECT_GT(std::set<int>(repeats.begin(), repeats.end()).size(), 1u);

    // Parked: the listener is held by nobody.
    ASSERT_TRUE(c->on_demand);
    c->on_demand->enable_on_demand();
    ASSERT_TRUE(c->is_on_demand());
    repeats.clear();
    mirn_test::log_capture log;
    c->on_rpc_on_demand_connect(false);
    EXPECT_TRUE(repeats.empty());
    EXPECT_TRUE(log.has("ignore broken signal - on demand enabled"));
    EXPECT_TRUE(c->watchdog().signalsBlocked());
    c->on_rpc_on_demand_connect(true);
    EXPECT_FALSE(c->watchdog().signalsBlocked());
}

TEST_F(CtrlConnectionTest, TheHandshakeRegistersAndTheClientListFollowsThroughTheThrottle)
{
    CtrlConnection *c = make(def);
    c->check_connect();
    test_connection *rpc = last();
    c->on_rpc_protocol_ok("g1", "Grid One", "");
    EXPECT_EQ(rpc->sent(), std::vector<std::string>{"register"});
    c->get_list();
    EXPECT_EQ(rpc->sent().size(), 1u) << "not registered yet";
    c->on_rpc_registered(true);
    c->update_connection_list();
    ASSERT_EQ(list_delays, std::vector<int>{2000});
    // The interval's end, then the output it schedules.
    for (size_t i = 0; i < list_due.size(); ++i)
        list_due[i]();
    EXPECT_EQ(list_delays, (std::vector<int>{2000, 0}));
    EXPECT_EQ(rpc->sent(), (std::vector<std::string>{"register", "get_list"}));
    mirn::netbuf lists = rpc->packet("get_list");
    qel_jox::string_set names;
    mirn_packet<qel_jox::string_set>::pop(lists, names);
    EXPECT_EQ(names, qel_jox::string_set{"cli_list"});
}

TEST_F(CtrlConnectionTest, TheServiceAsksForTranslationsOnlyWhenARoundIsDue)
{
    struct row {
        bool service;
        const char *marker;
        std::vector<std::string> sent;
    } rows[] = {
        {true, "", {"register"}},
        {true, "1", {"register", "get_translations"}},
        {false, "1", {"register"}},
    };
    for (const row &r : rows) {
        qel_jox::control_rpc::g_server_mode = r.service;
        set_system_value("qelondurix::read_trans", r.marker);
        CtrlConnection *c = make(def);
        c->check_connect();
        ASSERT_TRUE(c->rpc);
        c->on_rpc_protocol_ok("g1", "Grid One", "");
        EXPECT_EQ(last()->sent(), r.sent) << r.service << r.marker;
    }
}

TEST_F(CtrlConnectionTest, TheLoginDrainsEachQueueOnce)
{
    qel_jox::control_rpc::g_server_mode = false;
    qel_jox::connection_def user = stored_def("Grid One", xstd::user);
    CtrlConnection *c = make(user);
    c->access_computer("A", false);
    c->access_computer("A", false);
    c->access_computer("B", true);
    EXPECT_EQ(c->pending_starts(), QStringList{"A"});
    EXPECT_EQ(c->pending_queries(), QStringList{"B"});
    ASSERT_EQ(started.size(), 1u);
    test_connection *rpc = last();
    // No password stored: the login fails at once.
    c->on_rpc_protocol_ok("g1", "Grid One", "");
    EXPECT_TRUE(last()->sent().empty());
    c->on_rpc_login(true);
    // A start goes to the remote computer through the server.
    EXPECT_EQ(rpc->sent(), (std::vector<std::string>{"has_access", "data_2_srv"}));
    EXPECT_TRUE(c->pending_starts().isEmpty());
    EXPECT_TRUE(c->pending_queries().isEmpty());
    c->on_rpc_login(true);
    EXPECT_EQ(rpc->sent().size(), 2u);
}

TEST_F(CtrlConnectionTest, ASettingsChangeKeepsTheLinkOnlyWhenTheSnapshotIsTheSame)
{
    CtrlConnection *c = make(def);
    c->check_connect();
    test_connection *rpc = last();
    {
        mirn_test::log_capture log;
        def.set_grid_setting("Qel Ondurix::other", "x");
        c->changed_settings(xstd::system, "Grid");
        EXPECT_TRUE(log.has("settings are same for relay.example(0)"));
        EXPECT_TRUE(c->rpc);
        // The other store's change is not this object's.
        def.set_grid_setting("Qel Ondurix::address", "relay2.example");
        c->changed_settings(xstd::user, "Grid");
        EXPECT_TRUE(c->rpc);
    }
    mirn_test::log_capture log;
    c->changed_settings(xstd::system, "Grid");
    EXPECT_TRUE(log.has("changed_settings for Grid One(g1)"));
    EXPECT_FALSE(c->rpc);
    EXPECT_EQ(rpc->sent(), std::vector<std::string>{"stop_connection"});
    EXPECT_EQ(repeats, std::vector<int>{10000});
    EXPECT_TRUE(owner->registered.size() == 1u && owner->rebuilds == 0);

    // No grid id any more: the object leaves the owner and asks for a rebuild.
    QPointer<CtrlConnection> alive(c);
    connection.release();
    def.set_grid_setting("grid_id", "");
    c->changed_settings(xstd::system, "Grid");
    ASSERT_EQ(owner->registered.size(), 2u);
    EXPECT_EQ(owner->registered[1], std::make_pair(c, false));
    ASSERT_TRUE(run_until([&] { return !alive && owner->rebuilds == 1; }, 5000));
}

TEST_F(CtrlConnectionTest, AUserAccountLogsInAndItsPasswordChangeReconnectsWithoutReachingTheLog)
{
    qel_jox::control_rpc::g_server_mode = false;
    qel_jox::connection_def user = stored_def("Grid One", xstd::user);
    xstd::set_config_string_ex(xstd::user, user.get_user_conf() + "\\username", "anna", xstd::file);
    user.set_user_password("pw-s3cret", xstd::memory);
    mirn_test::log_capture log;
    CtrlConnection *c = make(user);
    c->check_connect();
    test_connection *rpc = last();
    c->on_rpc_protocol_ok("g1", "Grid One", "");
    EXPECT_EQ(rpc->sent(), std::vector<std::string>{"login"});
    user.set_user_password("pw-n3w", xstd::memory);
    c->changed_settings(xstd::user, "Grid");
    EXPECT_TRUE(log.has("changed_settings for Grid One(g1)"));
    EXPECT_FALSE(c->rpc);
    for (const std::string &line : log.taken())
        EXPECT_EQ(line.find("pw-"), std::string::npos) << line;
}

TEST_F(CtrlConnectionTest, TheServicesFailedCheckAsksTheGuiWhetherToStartTheTester)
{
    struct row {
        const char *check;
        bool window;
        bool yes;
        const char *left;
        int questions;
        bool lists;
    } rows[] = {
        {"failed", true, true, "", 1, true},     {"failed", true, false, "", 1, false},
        {"connected", true, true, "", 0, false}, {"_", true, true, "_", 0, false},
        {"failed", false, true, "failed", 0, false},
    };
    qel_jox::control_rpc::g_server_mode = false;
    for (const row &r : rows) {
        int questions = 0;
        CtrlConnection::hooks().settings_window_open = [&] { return r.window; };
        CtrlConnection::hooks().ask = [&](const QString &, const QString &text) {
            ++questions;
            EXPECT_TRUE(text.contains("Connection Tester"));
            return r.yes;
        };
        CtrlConnection *c = make(def);
        c->check_connect();
        def.set_grid_setting("Qel Ondurix::check", r.check);
        c->changed_settings(xstd::system, "Grid");
        EXPECT_EQ(def.get_grid_setting("Qel Ondurix::check"), r.left) << r.check;
        EXPECT_EQ(questions, r.questions) << r.check;
        const std::vector<std::string> sent = last()->sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "programs_list_2"), r.lists ? 1 : 0) << r.check;
    }
}

TEST_F(CtrlConnectionTest, ForcedReconnectsWaitTheServersSecondsPlusOne)
{
    CtrlConnection *c = make(def);
    c->on_rpc_force_reconnect(0);
    c->on_rpc_force_reconnect(5);
    EXPECT_EQ(repeats, (std::vector<int>{1000, 6000}));
}

TEST_F(CtrlConnectionTest, ARestartLeavesTheOwnerAndMergesTheRebuilds)
{
    CtrlConnection *c = make(def);
    QPointer<CtrlConnection> alive(c);
    connection.release();
    c->on_rpc_restart_con();
    c->on_rpc_restart_con();
    ASSERT_TRUE(run_until([&] { return !alive && owner->rebuilds > 0; }, 5000));
    EXPECT_EQ(owner->registered.back(), std::make_pair(c, false));
    // Both requests collapse into one rebuild.
    EXPECT_FALSE(run_until([&] { return owner->rebuilds > 1; }, 300));
}

TEST_F(CtrlConnectionTest, DestructionLeavesTheOwnerAndEndsTheLink)
{
    CtrlConnection *c = make(def);
    c->check_connect();
    test_connection *rpc = last();
    connection.reset();
    EXPECT_EQ(owner->registered.back(), std::make_pair(c, false));
    EXPECT_GE(rpc->disconnects(), 1);
    EXPECT_FALSE(rpc->notify_object());
}

TEST_F(CtrlConnectionTest, TheServiceWritesTheConnectionCheckResult)
{
    CtrlConnection *c = make(def);
    c->check_connect();
    for (const char *before : {"_", "failed", "", "connected"}) {
        def.set_grid_setting("Qel Ondurix::check", before);
        last()->online = true;
        c->on_rpc_registered(false);
        const std::string expected = std::string(before) == "_" || std::string(before) == "failed" ? "connected" : before;
        EXPECT_EQ(def.get_grid_setting("Qel Ondurix::check"), expected) << before;
    }
    def.set_grid_setting("Qel Ondurix::check", "_");
    last()->online = false;
    c->check_connected_status();
    EXPECT_EQ(def.get_grid_setting("Qel Ondurix::check"), "failed");
}

} // namespace

// The owner recorder of the shared support header.
#include "moc_ctrl_connection_support.cpp"
