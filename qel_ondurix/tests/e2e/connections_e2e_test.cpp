// The connections registry end to end: the service's steps in a harness
// program under a temporary system root against the stand-in relay's
// control server; the tray status files read back in their readers' order.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace connections_e2e {

struct tray_state {
    bool all_disabled = true;
    std::vector<std::pair<std::string, bool>> connected; // grid name, connected
    bool valid = false;
};

tray_state read_tray(const std::string &path)
{
    tray_state out;
    std::string p;
    try {
        p = mirn_test::read_file(path);
        if (p.empty())
            return out;
        unsigned long count = 0;
        mirn_packet<unsigned long>::pop(p, count);
        for (unsigned long i = 0; i < count; ++i) {
            std::string e, grid;
            bool on_demand, connected, disabled, has_clients, reserved;
            mirn_packet<std::string>::pop(p, e);
            mirn_packet<bool>::pop(e, on_demand);
            mirn_packet<bool>::pop(e, connected);
            mirn_packet<bool>::pop(e, disabled);
            mirn_packet<bool>::pop(e, has_clients);
            mirn_packet<bool>::pop(e, reserved);
            mirn_packet<std::string>::pop(e, grid);
            out.connected.emplace_back(grid, connected);
        }
        mirn_packet<bool>::pop(p, out.all_disabled);
        out.valid = p.empty();
    } catch (...) {
        out.valid = false;
    }
    return out;
}

class ConnectionsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("connections-e2e");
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
    void start_relay()
    {
        const std::string scenario =
            R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "jox": {"server": {"lists": {"cli_list": [{"co_id": "op1", "user": "anna", "fullname": "Anna A"}]}}}})";
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
    }
    void grid(const std::string &name, const std::string &grid_id, const char *enabled, const qel_jox::string_set &clients)
    {
        qel_jox::connection_def def(grid_id, name, "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        if (enabled)
            def.set_grid_setting("Qel Ondurix::enabled", enabled);
        def.save_jox_clients(clients, false);
    }
    std::string status(const std::string &name) const { return root + "/Library/QelRuntime/status/" + name; }
    std::string said()
    {
        std::string out;
        for (const std::string &l : program->lines())
            out += l + "\n";
        return out + "--- log\n" + mirn_test::read_file(install + "/harness.log");
    }
    bool tray_is(bool all_disabled, bool connected, int ms = 30000)
    {
        return net_test::eventually(
            [&] {
                const tray_state t = read_tray(status("tray"));
                return t.valid && t.all_disabled == all_disabled && t.connected.size() == 1 &&
                       t.connected[0].first == "Grid One" && t.connected[0].second == connected;
            },
            ms);
    }

    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> program;
};

TEST_F(ConnectionsE2E, OneConnectionForTheGrantedGridAndTheTrayFollowsTheSwitch)
{
    start_relay();
    grid("Off Grid", "G0", "false", {"op0"});
    grid("Lonely", "G2", nullptr, {});
    grid("Grid One", "G1", nullptr, {"op1"});
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    program = std::make_unique<relay_e2e::line_child>(CONNECTIONS_HARNESS, std::vector<std::string>{install});
    ASSERT_TRUE(program->wait_line("started")) << said();
    ASSERT_TRUE(tray_is(false, true)) << said();
    // The link is up before the computer registers on it.
    EXPECT_TRUE(net_test::eventually(
        [&] { return relay->logged().find(R"("command": "register")") != std::string::npos; }, 30000));
    const std::string log = mirn_test::read_file(install + "/harness.log");
    EXPECT_NE(log.find("rebuild_reg_connections 0 - count 3"), std::string::npos) << said();
    size_t made = 0;
    for (size_t at = log.find("added new connecttion"); at != std::string::npos; at = log.find("added new connecttion", at + 1))
        ++made;
    EXPECT_EQ(made, 1u) << "only the granted grid gets a connection\n" << said();

    ASSERT_TRUE(program->say("off\n"));
    ASSERT_TRUE(program->wait_line("service_update false")) << said();
    EXPECT_TRUE(std::filesystem::exists(status("overview")));
    ASSERT_TRUE(net_test::eventually([&] { return read_tray(status("tray")).all_disabled; }, 30000)) << said();
    std::filesystem::remove(status("overview"));
    ASSERT_TRUE(program->say("on\n"));
    ASSERT_TRUE(program->wait_line("service_update true")) << said();
    EXPECT_TRUE(std::filesystem::exists(status("overview")));
    ASSERT_TRUE(net_test::eventually([&] { return !read_tray(status("tray")).all_disabled; }, 30000)) << said();
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled"), "true");
}

} // namespace connections_e2e
