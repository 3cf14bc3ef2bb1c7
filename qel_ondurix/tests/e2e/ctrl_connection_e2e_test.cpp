// The per-grid connection object end to end: a service-mode program (one
// connection object under a registry stand-in, the settings watcher, a Qt
// event loop) under a temporary system root against the stand-in relay's
// control server and its second instance on 127.0.0.2: registration and the
// client list, reconnects after a lost link and a silent server, store
// changes, the connection test record and the check of a changed address.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Named, so that the unity build keeps these helpers apart from the other
// end-to-end tests' ones.
namespace ctrl_connection_e2e {

using strings = std::vector<std::string>;
using string_map = std::map<std::string, std::string>;
using steady = std::chrono::steady_clock;

size_t count_of(const strings &lines, const std::string &line) { return size_t(std::count(lines.begin(), lines.end(), line)); }

size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string request(const std::string &command)
{
    return R"("command": ")" + command + R"(", "event": "jox-request")";
}

template <class C>
std::string packed(const C &value)
{
    std::string out;
    mirn_packet<C>::push(out, value);
    return out;
}

class CtrlConnectionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("ctrl-connection-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(root + "/etc");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
    }
    void TearDown() override
    {
        program.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    // The relay, answering as grid G1 "Grid One" with the granted client
    // listed; `server` and `second` are server keys of its first and second
    // instance.
    void start_relay(const std::string &server = "", const std::string &second = "{}")
    {
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "second_instance": {},
                "jox": {"server": {)" + server + (server.empty() ? "" : ", ") +
            R"("lists": {"cli_list": [{"co_id": "op1", "token": ""}]}, "second_instance": )" + second + "}}}";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", address("127.0.0.1"));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        def.save_jox_clients({"op1"}, false);
        set_system("Qel Ondurix\\enabled", "true");
    }
    std::string address(const std::string &host) const { return host + ":" + std::to_string(relay->port); }
    void start_program(int margin_ms = 60000)
    {
        program = std::make_unique<relay_e2e::line_child>(CTRL_CONNECTION_PROBE,
                                                          strings{install, "Grid One", std::to_string(margin_ms)});
    }
    bool wait_count(const std::string &line, size_t n, int seconds = 30)
    {
        return program->wait([&](const strings &all) { return count_of(all, line) >= n; }, seconds);
    }
    bool wait_relay(const std::string &text, size_t n = 1, int ms = 30000)
    {
        return net_test::eventually([&] { return count_in(relay->logged(), text) >= n; }, ms);
    }
    bool wait_log(const std::string &text, size_t n = 1, int ms = 30000)
    {
        return net_test::eventually([&] { return count_in(log(), text) >= n; }, ms);
    }
    std::string log() { return mirn_test::read_file(install + "/probe.log"); }
    std::string system_value(const std::string &key) { return xstd::get_config_string_ex(xstd::system, key); }
    void set_system(const std::string &key, const std::string &value)
    {
        xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
    }
    std::string stored_address() { return system_value("Grid\\Grid One\\Qel Ondurix::address"); }
    std::string said()
    {
        std::string out;
        for (const std::string &l : program->lines())
            out += l + "\n";
        return out + "--- log\n" + log();
    }
    // Started, registered once and ready for the next step.
    void registered_once(int margin_ms = 60000)
    {
        start_program(margin_ms);
        ASSERT_TRUE(program->wait_line("register_connection true")) << said();
        ASSERT_TRUE(program->wait_line("registered true")) << said();
    }

    // The first registration writes the store ("Grid" and the computer's
    // uid under "Qel Ondurix"); the watcher reports what changed since it
    // took its snapshot, and each report makes the object check again 500 ms
    // later. The uid write may land before the snapshot (then it is no
    // change), so only the "Grid" report is certain. Waits until those
    // checks ran, so that later timings are the test's own.
    void settled()
    {
        ASSERT_TRUE(program->wait_line("settings 0 Grid")) << said();
        program->wait_line("settings 0 Qel Ondurix", 3);
        size_t reports = 0;
        for (const std::string &l : program->lines())
            reports += l.rfind("settings ", 0) == 0;
        // One check half a second after the start, one for the owner's
        // registration, one per report.
        ASSERT_TRUE(wait_log("check_connect2 true", 2 + reports)) << said();
    }

    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> program;
};

TEST_F(CtrlConnectionE2E, AServiceConnectionRegistersAndAsksForTheClientListTwoSecondsLater)
{
    start_relay();
    registered_once();
    const steady::time_point registered = steady::now();
    ASSERT_TRUE(wait_relay(request("get_list"))) << said();
    EXPECT_GE(steady::now() - registered, std::chrono::milliseconds(1500));
    EXPECT_EQ(count_in(relay->logged(), request("register")), 1u);
    const std::string all = relay->logged();
    const size_t at = all.find(request("get_list"));
    const size_t begin = all.rfind('\n', at) + 1;
    const std::string line = all.substr(begin, all.find('\n', at) - begin);
    EXPECT_NE(line.find(R"("lists": ["cli_list"])"), std::string::npos) << line;
    EXPECT_NE(relay->logged().find("s_"), std::string::npos);
}

TEST_F(CtrlConnectionE2E, ALinkKillReconnectsTenSecondsLater)
{
    start_relay();
    registered_once();
    settled();
    relay->say(R"(jox {"drop": true})");
    ASSERT_TRUE(program->wait_line("broken")) << said();
    const steady::time_point lost = steady::now();
    ASSERT_TRUE(program->wait_line("repeat 10000")) << said();
    ASSERT_TRUE(wait_count("registered true", 2, 40)) << said();
    EXPECT_GE(steady::now() - lost, std::chrono::seconds(9)) << said();
    EXPECT_TRUE(wait_log("connection broken restarting in 10 s")) << said();
}

TEST_F(CtrlConnectionE2E, NoPongTripsTheWatchdog)
{
    start_relay(R"("ping_interval": 11, "pings_unanswered": true)");
    registered_once(1000);
    ASSERT_TRUE(program->wait_line("ping_interval 11000")) << said();
    // The watchdog fires 12 s after the interval came, long before the
    // connection's own 41 s ping check.
    ASSERT_TRUE(program->wait_line("repeat 10000", 25)) << said();
    EXPECT_EQ(count_of(program->lines(), "broken"), 0u) << said();
    EXPECT_TRUE(wait_log("connection broken restarting in 10 s")) << said();
    ASSERT_TRUE(wait_count("registered true", 2, 40)) << said();
}

TEST_F(CtrlConnectionE2E, AWatchedOptionChangeMakesItCheckAgain)
{
    start_relay();
    registered_once();
    ASSERT_EQ(count_in(log(), "check_connect1 false"), 0u);
    set_system("Qel Ondurix\\enabled", "false");
    ASSERT_TRUE(program->wait_line("settings 0 Qel Ondurix")) << said();
    EXPECT_TRUE(wait_log("check_connect1 false")) << said();
    EXPECT_TRUE(wait_log("check_connect2 false")) << said();
    // A value that is neither setting: offline, and a line names the key,
    // the value (bounded, escaped) and what was used.
    std::string noise(300, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char(((i * 131 + 7) & 0x7f) | 0x80);
    set_system("Qel Ondurix\\enabled", noise);
    EXPECT_TRUE(wait_log("store value \"Qel Ondurix\\enabled\" is \"\\x87\\x8a\\x8d\\x90\\x93\\x96\\x99\\x9c\\x9f\\xa2\\xa5\\xa8\\xab\\xae\\xb1\\xb4\\xb7\\xba\\xbd\\xc0\\xc3\\xc6\\xc9\\xcc\\xcf\\xd2\\xd5\\xd8\\xdb\\xde\\xe1\\xe4\\xe7\\xea\\xed\\xf0\\xf3\\xf6\\xf9\\xfc\"... (300 bytes), not \"true\" or "
                         "\"false\": using \"false\"")) << said();
    EXPECT_TRUE(wait_log("check_connect1 false", 2)) << said();
}

TEST_F(CtrlConnectionE2E, ANewAddressInTheStoreStopsAndReconnectsThere)
{
    start_relay();
    registered_once();
    set_system("Grid\\Grid One\\Qel Ondurix::address", address("127.0.0.2"));
    ASSERT_TRUE(program->wait_line("settings 0 Grid")) << said();
    EXPECT_TRUE(wait_relay(request("stop_connection"))) << said();
    ASSERT_TRUE(program->wait_line("repeat 10000")) << said();
    ASSERT_TRUE(wait_count("registered true", 2, 40)) << said();
    EXPECT_NE(relay->logged().find(R"("local": "127.0.0.2")"), std::string::npos);
}

TEST_F(CtrlConnectionE2E, TheTestRecordGoesFromStartToDoneThroughTheRelay)
{
    start_relay();
    registered_once();
    const std::string relay_request = R"("event": "request")";
    const size_t relay_connections = count_in(relay->logged(), relay_request);
    const string_map req{{"server", address("127.0.0.1")},
                         {"grid_id", "G1"},
                         {"grid_conf", "Grid One"},
                         {"options", packed(string_map{{"force", "direct"}, {"noreadopt", "true"}})}};
    set_system("Qel Ondurix\\test", "start:" + packed(req));
    ASSERT_TRUE(net_test::eventually([&] { return system_value("Qel Ondurix\\test").rfind("done:", 0) == 0; }, 30000))
        << system_value("Qel Ondurix\\test") << said();
    std::string rest = system_value("Qel Ondurix\\test").substr(5);
    strings result;
    mirn_packet<strings>::pop(rest, result);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[1], "Grid One");
    EXPECT_GT(std::stoll(result[2]), 0);
    // The probe came on a relay connection of its own and registered there.
    EXPECT_GT(count_in(relay->logged(), relay_request), relay_connections);
    EXPECT_EQ(count_in(relay->logged(), request("register")), 2u);
}

TEST_F(CtrlConnectionE2E, AChangedAddressIsStoredForTheSameGridAndLeftForAnother)
{
    struct row {
        const char *second;
        bool stored;
    } rows[] = {{"{}", true}, {R"({"grid_id": "G2"})", false}};
    for (const row &r : rows) {
        program.reset();
        relay.reset();
        start_relay("", r.second);
        const std::string moved = address("127.0.0.2");
        relay->say(R"(jox {"set": {"server_address": ")" + moved + R"("}})");
        start_program();
        ASSERT_TRUE(program->wait_line("changed_address " + moved)) << said();
        if (r.stored) {
            EXPECT_TRUE(net_test::eventually([&] { return stored_address() == moved; }, 30000)) << said();
            EXPECT_TRUE(wait_log("new address is accepted " + moved)) << said();
        } else {
            EXPECT_TRUE(wait_log("address check failed for: " + moved)) << said();
            EXPECT_EQ(stored_address(), address("127.0.0.1"));
        }
    }
}

} // namespace ctrl_connection_e2e
