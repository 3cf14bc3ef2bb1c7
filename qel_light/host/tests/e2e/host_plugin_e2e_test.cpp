// The session host's test variant with the stand-in relay and the
// operator's end (tools/operator_sim): it downloads a plug-in the relay
// lists (call 29, "PLUGINS"), unpacks it below its instance directory and
// loads it; and, with the desktop plug-in's test double, a second host
// restores a session from the connect file the first one saved once the
// first one is gone.
#include <e2e/e2e_support.h>

#include <qel_light/session/peer_transport.h>

#include <mirn_pack_tool/pack_writer.h>
#include <relay/e2e/relay_sim_support.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <sys/stat.h>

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

// The product host with the desktop plug-in's test double: the first host
// saves the connect file because the desk asked its plug-in to, a second
// one started from that file waits for the first, takes the session over
// once it is killed and resumes it under the same desk channel.
TEST_F(HostPluginE2E, ASecondHostWaitsForTheFirstThenResumesItsSession)
{
    fs::copy_file(QEL_LIGHT_FAST, root + "/app/QelLightFast", fs::copy_options::overwrite_existing);
    fs::copy_file(QEL_FX_PAVONA, root + "/app/Pavona.so");
    const std::string certs = root + "/certs";
    relay = std::make_unique<relay_e2e::relay_sim>(root, R"({"connection_data": {"grid_id": "G1"},
        "connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"},
        "inner_tls": {"cert": ")" + certs + R"(/v1.pem", "key": ")" + certs + R"(/v1.key"},
        "sessions": {"table": [{"code": "123456", "sid": "5e55", "key": "k3y"}]}})");
    ASSERT_GT(relay->port, 0);
    const std::string port = std::to_string(relay->port);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
    for (const char *flag : {"2017-11-10 move restart and resume from the desktop plugin to the session host",
                             "2017-11-10 disable rnr when connect file is deleted ex"})
        xstd::set_config_string_ex(xstd::system, std::string("Qel Ondurix\\flags\\") + flag::impl::desc_to_key(flag),
                                   "true", xstd::file);
    desk = std::make_unique<relay_e2e::line_child>(
        QEL_OPERATOR_SIM, std::vector<std::string>{"--port=" + port, "--code=123456", "--certs=" + certs,
                                                   "--root=" + root + "/operator"});
    const auto desk_has = [&](const std::string &part, int seconds = 60) {
        return desk->wait(
            [&](const std::vector<std::string> &all) {
                return std::any_of(all.begin(), all.end(),
                                   [&](const std::string &l) { return l.find(part) != std::string::npos; });
            },
            seconds);
    };
    const auto desk_lines = [&] {
        std::string out;
        for (const std::string &l : desk->lines())
            out += l.substr(0, 300) + "\n";
        return out;
    };
    auto first = std::make_unique<mirn::process>(
        root + "/app/QelLightFast", std::vector<std::string>{"--grid-conf", "g", "--connect", "123456"});
    first->close_write();
    const std::string first_trace = trace;
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << desk_lines() << e2e::read_all(first_trace);

    // The desk asks the plug-in, which has the host write the file into the
    // shared sessions folder and answers the restore record.
    const std::string path = root + "/Library/QelRuntime/sessions/35653535.dat";
    ASSERT_TRUE(desk->say("fwd desktop connect_info"));
    ASSERT_TRUE(desk_has("connect_info 0 ")) << desk_lines() << e2e::read_all(first_trace);
    EXPECT_TRUE(desk_has("connect_restore", 1)) << desk_lines();
    EXPECT_TRUE(desk_has(path, 1)) << desk_lines();
    ASSERT_TRUE(e2e::exists(path)) << e2e::read_all(first_trace);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(wait_for([&] { return e2e::read_all(first_trace).find("using file: " + path) != std::string::npos; }, 10))
        << e2e::read_all(first_trace);

    const std::vector<std::string> args = {"--wait-for-console", "--connect-restore", path, "--x"};
    host = std::make_unique<mirn::process>(root + "/app/QelLightFast", args);
    host->close_write();
    const std::string second_trace = root + "/Library/QelRuntime/sessions/2/trace.out";
    const std::string waiting = "cannot lock session: " + std::to_string(first->pid());
    ASSERT_TRUE(wait_for([&] { return e2e::read_all(second_trace).find(waiting) != std::string::npos; }, 60))
        << e2e::read_all(second_trace);
    const size_t lines_before_kill = desk->lines().size();
    kill(first->pid(), SIGKILL);
    long long code = 0;
    first->wait(10, &code);
    ASSERT_TRUE(wait_for([&] { return e2e::read_all(second_trace).find("using file: " + path) != std::string::npos; }, 60))
        << e2e::read_all(second_trace);
    const auto resolutions = [&] {
        const std::string log = relay->logged();
        size_t n = 0;
        for (size_t at = log.find("\"event\": \"session-resolved\""); at != std::string::npos;
             at = log.find("\"event\": \"session-resolved\"", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return resolutions() >= 2; }, 60)) << relay->logged();
    // The desk's channel goes on with the new host: the same secrets prove
    // the reconnection, and the plug-in links again.
    const auto resumed = [&] {
        const std::vector<std::string> all = desk->lines();
        for (size_t i = lines_before_kill; i < all.size(); ++i)
            if (all[i].find(R"("status":"session_connect")") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_for(resumed, 60)) << desk_lines() << e2e::read_all(second_trace);
    EXPECT_EQ(desk_lines().find("invalid_reconnect"), std::string::npos) << desk_lines();
    const std::string log = relay->logged();
    EXPECT_EQ(log.find("session-unknown"), std::string::npos);
    std::vector<std::string> asked;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);)
        if (l.find("resolve_session2") != std::string::npos)
            asked.push_back(l);
    ASSERT_EQ(asked.size(), 2u) << log;
    EXPECT_NE(asked[1].find("\"code\": \"\""), std::string::npos) << asked[1];
    EXPECT_NE(asked[1].find("\"sid\": \"4 bytes\""), std::string::npos) << asked[1];

    // Deleting the file ends the second host's ownership once.
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string dir = root + "/Library/QelRuntime/sessions";
    const auto clears = [&] {
        const std::string text = e2e::read_all(second_trace);
        size_t n = 0;
        // The connect file's own lines (a plug-in's session clear, such as
        // "clear session file_transfer", does not count).
        for (size_t at = text.find("connect_file: clear session file "); at != std::string::npos;
             at = text.find("connect_file: clear session file ", at + 1))
            ++n;
        return n;
    };
    for (int i = 0; i < 100 && clears() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i % 10 == 9)
            mirn::put_file(dir + "/touch" + std::to_string(i), "x");
    }
    ASSERT_EQ(clears(), 1u) << e2e::read_all(second_trace);
    // Later changes in the folder give nothing up again: with the stop's
    // own clear below, the count ends at two.
    mirn::put_file(dir + "/touch-after", "x");
    // The clear is logged before its lock is let go.
    EXPECT_TRUE(wait_for([&] { return !e2e::exists(path + ".lock"); }, 10)) << e2e::read_all(second_trace);

    // Saved again at the desk's request, the file goes when the session
    // stops. The new host never heard the desk's "version" of the first
    // connection, so the desk says it again and the plug-ins link anew.
    ASSERT_TRUE(desk->say("version"));
    ASSERT_TRUE(desk->wait(
        [&](const std::vector<std::string> &all) {
            return std::count_if(all.begin(), all.end(), [](const std::string &l) {
                       return l.find(R"({"event":"linked","name":"desktop")") != std::string::npos;
                   }) >= 2;
        },
        60))
        << desk_lines() << e2e::read_all(second_trace);
    ASSERT_TRUE(desk->say("fwd desktop connect_info"));
    ASSERT_TRUE(wait_for([&] { return e2e::exists(path); }, 30)) << desk_lines() << e2e::read_all(second_trace);
    ASSERT_TRUE(desk->say("close_connection"));
    ASSERT_TRUE(wait_for([&] { return clears() >= 2; }, 30)) << e2e::read_all(second_trace);
    EXPECT_TRUE(wait_for([&] { return !e2e::exists(path) && !e2e::exists(path + ".lock"); }, 10));
    EXPECT_EQ(clears(), 2u) << e2e::read_all(second_trace);
}

} // namespace
