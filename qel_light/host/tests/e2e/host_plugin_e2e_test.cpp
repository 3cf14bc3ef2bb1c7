// The session host's test variant downloads a plug-in the relay lists: the
// stand-in relay answers call 29 and serves the package over "PLUGINS", the
// operator's end is tools/operator_sim, and the host unpacks the package
// below its instance directory and loads it.
#include <e2e/e2e_support.h>

#include <qel_light/session/peer_transport.h>

#include <mirn_pack_tool/pack_writer.h>
#include <relay/e2e/relay_sim_support.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

bool wait_for(const std::function<bool()> &ready, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

struct HostPluginE2E : e2e::root_test {
    void SetUp() override
    {
        e2e::root_test::SetUp();
        for (const char *d : {"/dev", "/bin", "/etc", "/app", "/certs", "/served", "/operator", "/Library/QelRuntime/sessions",
                              "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        std::ofstream(root + "/dev/console");
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(QEL_LIGHT_FAST_TEST, root + "/app/QelLightFast");
        xstd::init_storage();
        trace = root + "/Library/QelRuntime/sessions/1/trace.out";
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root + "/certs"}, 60), 0);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, e2e::read_all(root + "/certs/peer-ca.pem"),
                                   xstd::file);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::file);
    }
    void TearDown() override
    {
        if (host) {
            host->kill(9);
            long long code = 0;
            host->wait(10, &code);
        }
        desk.reset();
        relay.reset();
        e2e::root_test::TearDown();
    }

    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> desk;
    std::unique_ptr<mirn::process> host;
    std::string trace;
};

TEST_F(HostPluginE2E, TheListedPluginIsDownloadedCheckedAndLoaded)
{
    const std::string fixture = e2e::read_all(FX_PLUGIN);
    ASSERT_FALSE(fixture.empty());
    const std::string package =
        mirn_pack::lzma_alone(mirn_pack::minitar("echo2", {{"libecho2.so", fixture}}), 0);
    const std::string file = mirn_pack::signed_file(
        {{"name", "echo2"}, {"version", "1.0"}, {"platform", "linux"}, {"signature_key", "development"}, {"lib", ".so"}},
        &package);
    mirn::put_file(root + "/served/echo2_ticket", file);
    const std::string listing = "[{\"name\": \"echo2\", \"version\": \"1.0\", \"platform\": \"linux\", "
                                "\"channels\": \"echo2\", \"lib\": \".so\", \"auto_start\": \"true\", "
                                "\"download_ticket\": \"echo2_ticket\", \"size\": \"" +
                                std::to_string(file.size()) + "\"}]";
    const std::string certs = root + "/certs";
    relay = std::make_unique<relay_e2e::relay_sim>(root, R"({"connection_data": {"grid_id": "G1"},
        "connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"},
        "inner_tls": {"cert": ")" + certs + R"(/v1.pem", "key": ")" + certs + R"(/v1.key"},
        "plugins": {"dir": ")" + root + R"(/served", "piece": 65536},
        "sessions": {"table": [{"code": "123456"}], "plugins": )" + listing + "}}");
    ASSERT_GT(relay->port, 0);
    const std::string port = std::to_string(relay->port);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
    desk = std::make_unique<relay_e2e::line_child>(
        QEL_OPERATOR_SIM, std::vector<std::string>{"--port=" + port, "--code=123456", "--certs=" + certs,
                                                   "--root=" + root + "/operator"});
    host = std::make_unique<mirn::process>(root + "/app/QelLightFast",
                                           std::vector<std::string>{"--grid-conf", "g", "--connect", "123456"});
    host->close_write();
    ASSERT_TRUE(wait_for([&] { return e2e::read_all(trace).find("plugin_lib_load: done") != std::string::npos; }, 120))
        << e2e::read_all(trace) << "\nrelay:\n" << relay->logged();
    const std::string text = e2e::read_all(trace);
    EXPECT_NE(text.find("prepare_libs: prepared lib echo2_1_0"), std::string::npos);
    const std::string lib = root + "/Library/QelRuntime/sessions/1/plugins/echo2_1_0/echo2/libecho2.so";
    EXPECT_NE(text.find("lib:" + lib), std::string::npos) << text;
    EXPECT_EQ(e2e::read_all(lib), fixture);
    EXPECT_NE(relay->logged().find("\"event\": \"download-complete\""), std::string::npos);
}

} // namespace
