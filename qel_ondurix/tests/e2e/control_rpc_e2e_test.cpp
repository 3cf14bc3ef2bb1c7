// The control connection end to end: a service-mode program (the library,
// a recording sink whose pings run on its main thread, a Qt event loop)
// under a temporary system root against the stand-in relay's control
// server: connect and register, the keep-alive, the server's commands, and
// a clone that ends the program, whose restart registers again with
// reassignment.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/data/config_store.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

size_t count_of(const strings &lines, const std::string &line) { return size_t(std::count(lines.begin(), lines.end(), line)); }

size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The relay's log line of one request of the computer.
std::string request(const std::string &command)
{
    return R"("command": ")" + command + R"(", "event": "jox-request")";
}

class ControlRpcE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("control-rpc-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(root + "/etc");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario());
        ASSERT_GT(relay->port, 0);
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        def.save_jox_clients({"op1"}, false);
    }
    void TearDown() override
    {
        probe.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    std::string scenario() const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "jox": {"server": {"ping_interval": 11}}})";
    }
    void start_probe()
    {
        probe = std::make_unique<relay_e2e::line_child>(CONTROL_RPC_PROBE, strings{install, "Grid One"});
    }
    bool wait_count(const std::string &line, size_t n, int seconds = 30)
    {
        return probe->wait([&](const strings &all) { return count_of(all, line) >= n; }, seconds);
    }
    bool wait_log(const std::string &text, size_t n = 1, int ms = 20000)
    {
        return net_test::eventually([&] { return count_in(relay->logged(), text) >= n; }, ms);
    }
    std::string system_value(const std::string &key) { return xstd::get_config_string_ex(xstd::system, key); }
    std::string history() { return mirn_test::read_file(install + "/sessions.xml"); }
    // Shows what the program and its log said when a wait fails.
    std::string said()
    {
        std::string out;
        for (const std::string &l : probe->lines())
            out += l + "\n";
        return out + "--- log\n" + mirn_test::read_file(install + "/probe.log");
    }

    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> probe;
};

TEST_F(ControlRpcE2E, ConnectsRegistersAndKeepsAlive)
{
    start_probe();
    ASSERT_TRUE(probe->wait_line("registered(true)")) << said();
    const std::string log = relay->logged();
    const size_t language = log.find(request("language")), protocol = log.find(request("protocol"));
    ASSERT_NE(language, std::string::npos);
    ASSERT_NE(protocol, std::string::npos);
    EXPECT_LT(language, protocol);
    EXPECT_TRUE(wait_log(request("register")));
    const strings lines = probe->lines();
    const auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("connected()"), at("ping_interval(11000)"));
    EXPECT_LT(at("ping_interval(11000)"), at("protocol_ok(G1,Grid One,)"));
    EXPECT_LT(at("protocol_ok(G1,Grid One,)"), at("registered(true)"));
    EXPECT_EQ(system_value("Grid\\Grid One\\cp_protocol"), "1-24");
    EXPECT_EQ(system_value("Grid\\Grid One\\Qel Ondurix::installed"), "1600000000");
    // The first ping goes out 11 s after the new period began, and is answered.
    EXPECT_TRUE(wait_count("pong()", 1, 25)) << said();
    EXPECT_TRUE(wait_log(request("ping")));
}

TEST_F(ControlRpcE2E, TheServersCommandsActAndEachLossIsOneBroken)
{
    start_probe();
    ASSERT_TRUE(probe->wait_line("registered(true)")) << said();

    relay->say(R"(jox {"send": "get_servers", "servers": ["s1", "s2"]})");
    relay->say(R"(jox {"send": "domain_data", "settings": {"k": "v <b>&"}})");
    relay->say(R"(jox {"send": "push_ugrade", "program": {"name": "Qel Ondurix"}, "details": {"v": "2"}, "ticket": "T7"})");
    relay->say(R"(jox {"send": "notify_change", "what": "token"})");
    ASSERT_TRUE(probe->wait_line("push_upgrade({name=Qel Ondurix},{v=2})")) << said();
    EXPECT_TRUE(probe->wait_line("update_settings({k=v <b>&})")) << said();
    EXPECT_EQ(system_value("Grid\\Grid One\\Ondurix::push_ticket"), "T7");
    EXPECT_FALSE(system_value("Grid\\Grid One\\Qel Ondurix::additional").empty());
    EXPECT_TRUE(wait_log(request("get_list")));

    relay->say(R"(jox {"send": "reconnect", "delay": 1000})");
    ASSERT_TRUE(probe->wait_line("force_reconnect(300)")) << said();
    ASSERT_TRUE(wait_count("registered(true)", 2)) << said();
    EXPECT_EQ(count_of(probe->lines(), "broken()"), 1u) << said();

    relay->say(R"(jox {"drop": true})");
    ASSERT_TRUE(wait_count("registered(true)", 3)) << said();
    EXPECT_EQ(count_of(probe->lines(), "broken()"), 2u) << said();

    relay->say(R"(jox {"send": "offline"})");
    EXPECT_TRUE(wait_log(request("stop_connection"))) << said();
    EXPECT_TRUE(net_test::eventually([&] { return system_value("Qel Ondurix\\enabled") == "false"; }, 20000));
}

TEST_F(ControlRpcE2E, ACloneEndsTheProgramAndItsRestartRegistersWithReassignment)
{
    start_probe();
    ASSERT_TRUE(probe->wait_line("registered(true)")) << said();
    const std::string uid = system_value("Qel Ondurix\\uid");
    ASSERT_FALSE(uid.empty());

    relay->say(R"(jox {"send": "clone"})");
    // The program ends without a line of its own: the wait returns when it
    // has ended.
    probe->wait([](const strings &) { return false; }, 20);
    probe.reset();
    EXPECT_NE(history().find("<id>clone_begin</id><status>ok</status>"), std::string::npos) << history();
    EXPECT_NE(system_value("Qel Ondurix\\uid"), uid);
    EXPECT_EQ(system_value("Grid\\Grid One\\Ondurix::reassign"), "true");

    start_probe();
    ASSERT_TRUE(probe->wait_line("registered(false)")) << said();
    ASSERT_TRUE(wait_log(request("register"), 2));
    const std::string log = relay->logged();
    const size_t second = log.rfind(request("register"));
    const std::string line = log.substr(second, log.find('\n', second) - second);
    EXPECT_NE(line.find(R"("clients": ["op1"])"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("reassign": true)"), std::string::npos) << line;
    EXPECT_EQ(system_value("Grid\\Grid One\\Ondurix::reassign"), "");
    const std::string h = history();
    EXPECT_NE(h.find("<id>clone_begin</id>"), std::string::npos) << h;
    EXPECT_NE(h.find("<access_new>op1</access_new><access_old>op1</access_old>"), std::string::npos) << h;
    EXPECT_NE(h.find("<id>clone</id><status>ok</status>"), std::string::npos) << h;
}

} // namespace
