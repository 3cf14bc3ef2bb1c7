// The whole road over a real screen: QelLightFast with the real Pavona.so
// beside a copy of it shares this computer (the client side, started by
// connect with "show") through the stand-in relay to the operator
// simulator, whose bridge lets the viewer simulator play the operator's
// desktop plug-in on a local socket, as it plays it against pavona_host.
#include "screen_peer_fixture.h"

#include <relay/e2e/relay_sim_support.h>

#include <qel_light/session/peer_transport.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <mirn-rpt/core/timebase.h>

#include <signal.h>

namespace {

namespace fs = std::filesystem;
using kvsc_test::child;
using kvsc_test::read_file;
using relay_e2e::line_child;
using relay_e2e::relay_sim;

const std::string k_code = "424242";

bool has(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

class SessionRoad : public pavona_e2e::screen_peer_test {
protected:
    void SetUp() override
    {
        start(nullptr, 320, 240);
        for (const char *d : {"/dev", "/etc", "/app", "/operator", "/Library/QelRuntime/sessions"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        std::ofstream(root + "/dev/console");
        fs::copy_file(QEL_LIGHT_FAST, root + "/app/QelLightFast");
        fs::copy_file(PAVONA_SO, root + "/app/Pavona.so");
        fs::copy_file(fs::path(PAVONA_SO).parent_path() / "kvsc_stream", root + "/app/kvsc_stream");
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        xstd::init_storage();
        // The host's deployment settings: the desk's CA and the DH group.
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, read_file(root + "/peer-ca.pem"), xstd::file);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::file);
    }
    void TearDown() override
    {
        stop_session();
        driver_test::TearDown();
    }
    void stop_session()
    {
        desk.reset();
        if (host) {
            host->kill(9);
            long long code = 0;
            host->wait(10, &code);
            host.reset();
        }
        relay.reset();
    }

    // The relay (the server's features for the desktop), the operator with
    // its bridge, and the host that connects and shares at once.
    void start_session(const std::string &desktop_features, const std::string &on_connect)
    {
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
            "sessions": {"table": [{"code": ")" + k_code + R"("}],
                         "after_resolve": [{"features": {"desktop": )" + desktop_features + "}}]}}";
        relay = std::make_unique<relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        const std::string port = std::to_string(relay->port);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);

        bridge = root + "/bridge.sock";
        desk = std::make_unique<line_child>(
            QEL_OPERATOR_SIM, std::vector<std::string>{"--port=" + port, "--code=" + k_code, "--certs=" + root,
                                                       "--root=" + root + "/operator", "--bridge=" + bridge});
        host = std::make_unique<mirn::process>(
            root + "/app/QelLightFast", std::vector<std::string>{"--grid-conf", "g", "--connect", k_code,
                                                                 "--force-transport", "direct", "--on-connect",
                                                                 on_connect});
        host->close_write();
    }
    bool desk_has(const std::string &part, int seconds = 60)
    {
        return desk->wait([&](const std::vector<std::string> &all) { return has(all, part); }, seconds);
    }

    int view(const std::vector<std::string> &options, std::string &summary)
    {
        return view_on(bridge, options, summary, 90000);
    }
    // Whether the view saw no picture because the host killed a streamer
    // that had not registered in time (the host logs it before it closes
    // the stream, and lives on until the pass ends).
    bool streamer_missed_registration(const std::string &summary)
    {
        if (summary.find("\"updates\": 0,") == std::string::npos)
            return false;
        return eventually(
            [&] {
                return read_file(root + "/Library/QelRuntime/sessions/1/trace.out")
                           .find("cannot start proxy process binary") != std::string::npos;
            },
            5000);
    }
    std::string dump()
    {
        std::string out = "desk:";
        if (desk)
            for (const std::string &l : desk->lines())
                out += "\n  " + l.substr(0, 300);
        std::vector<std::string> picked;
        std::istringstream log(read_file(root + "/Library/QelRuntime/sessions/1/trace.out"));
        for (std::string l; std::getline(log, l);)
            if (l.find("desktop") != std::string::npos || l.find("plugin") != std::string::npos ||
                l.find("kvsc") != std::string::npos || l.find("proxy") != std::string::npos ||
                l.find(" ipc_") != std::string::npos)
                picked.push_back(l.substr(0, 300));
        out += "\nhost trace:";
        for (size_t i = picked.size() > 80 ? picked.size() - 80 : 0; i < picked.size(); ++i)
            out += "\n  " + picked[i];
        return out;
    }

    std::string bridge;
    std::unique_ptr<relay_sim> relay;
    std::unique_ptr<line_child> desk;
    std::unique_ptr<mirn::process> host;
};

// "show" in the connection's desktop options shares stream 2 as soon as the
// plug-ins are linked, its frames are this screen, and the operator's keys
// reach it only where the server's features allow stream control.
TEST_F(SessionRoad, ShowOnConnectGivesStream2TheScreenAndKeysOnlyWithStreamControl)
{
    const std::string streamer_log = root + "/app/kvsc_stream.out";
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control);
        const std::string name = control ? "probe.out" : "quiet.out";
        std::unique_ptr<child> window;
        std::string summary;
        int viewed = -1;
        size_t log_from = 0;
        // A streamer gets about a second to register before the plug-in
        // kills it and closes the stream; a loaded machine can take longer
        // to start one. That outcome, and only that one, runs the pass again.
        for (int attempt = 1;; ++attempt) {
            window = xscene({"probe"}, name);
            reference();
            log_from = read_file(streamer_log).size();
            start_session(std::string(R"({"stream_control": ")") + (control ? "true" : "false") + "\"}",
                          "desktop?show=1&control=1");
            ASSERT_TRUE(desk_has(R"({"event":"bridge","state":"listening","name":"desktop"})", 10)) << dump();
            ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << dump();
            viewed = view({"--peer-request", "none", "--reference", root + "/ref.png", "--ignore", "296,216,24,24",
                           "--key", "1,0,0x61", "--key", "0,0,0x61", "--quiet-ms", "1500"},
                          summary);
            if (attempt == 3 || !streamer_missed_registration(summary))
                break;
            std::cerr << "attempt " << attempt << ": the streamer missed its registration window; again\n";
            stop_session();
            window.reset();
        }
        EXPECT_EQ(viewed, 0) << summary << dump();
        EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"stream\": 2}"), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"my_monitors\""), std::string::npos) << summary;
        if (control) {
            EXPECT_TRUE(eventually([&] {
                return read_file(root + "/" + name).find("\"keysym\": 97") != std::string::npos;
            })) << read_file(root + "/" + name);
            EXPECT_NE(summary.find("remote_control_enable"), std::string::npos) << summary;
        } else {
            poll(nullptr, 0, 300);
            EXPECT_EQ(read_file(root + "/" + name).find("\"key\""), std::string::npos) << read_file(root + "/" + name);
            EXPECT_NE(summary.find("remote_control_disable"), std::string::npos) << summary;
        }
        EXPECT_TRUE(desk_has(R"({"event":"bridge","state":"closed","name":"desktop"})", 10)) << dump();
        // The screen was encoded in a streamer of its own, which ends with
        // the host's SIGKILL and logs its end beside itself.
        const std::string channel = "-ipc kvsc_proxy_" + std::to_string(host->pid()) + "_0";
        stop_session();
        auto pass_log = [&] {
            const std::string log = read_file(streamer_log);
            return log.size() > log_from ? log.substr(log_from) : std::string();
        };
        auto ends = [&] {
            const std::string log = pass_log();
            int n = 0;
            for (size_t at = log.find("desktop_streamer: done 0"); at != std::string::npos;
                 at = log.find("desktop_streamer: done 0", at + 1))
                ++n;
            return n;
        };
        EXPECT_TRUE(eventually([&] { return ends() == 1; }, 3000)) << read_file(streamer_log);
        EXPECT_NE(pass_log().find(channel), std::string::npos) << read_file(streamer_log);
        window.reset();
    }
}

// The streamer of a stream that is killed takes its stream with it: the
// plug-in sees its channel die and closes the stream towards the operator
// within about a second, while the session goes on.
TEST_F(SessionRoad, KillingTheStreamerClosesItsStreamWithinASecond)
{
    start_session(R"({"stream_control": "true"})", "desktop?show=1&control=1");
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << dump();
    std::string summary;
    std::atomic<int64_t> ended_at{0};
    std::thread viewer([&] {
        view({"--peer-request", "none", "--quiet-ms", "30000", "--max-seconds", "40"}, summary);
        ended_at = mirn::relative_time();
    });
    // The streamer of the first stream, by its channel's name.
    const std::string channel = "kvsc_proxy_" + std::to_string(host->pid()) + "_0";
    pid_t streamer = 0;
    EXPECT_TRUE(eventually([&] {
        for (const auto &e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string cmdline = read_file(e.path().string() + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find("kvsc_stream -ipc " + channel) != std::string::npos) {
                streamer = pid_t(std::stoi(name));
                return true;
            }
        }
        return false;
    }, 30000)) << dump();
    // Let the view get its first pictures before the streamer goes.
    EXPECT_TRUE(eventually([&] { return read_file(root + "/viewer.jsonl").find("\"update\"") != std::string::npos; },
                           30000));
    const int64_t killed_at = mirn::relative_time();
    if (streamer > 0)
        ::kill(streamer, SIGKILL);
    viewer.join();
    EXPECT_NE(summary.find("\"closed_by\": \"server\""), std::string::npos) << summary;
    EXPECT_LT(ended_at - killed_at, 2500) << "the stream outlived its streamer";
    // The session itself lives on.
    EXPECT_FALSE(host->done());
}

// The operator's side asks for the stream to start over (as its plug-in does
// when it begins recording what it views): the first stream ends, a second
// one follows in the same session, each encoded in a streamer of its own on
// its own channel, and both show this screen.
TEST_F(SessionRoad, ASecondStreamOfTheSessionRunsInASecondStreamer)
{
    auto window = xscene({"probe"}, "probe.out");
    reference();
    start_session(R"({"stream_control": "true"})", "desktop?show=1&control=1");
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << dump();
    std::string summary;
    EXPECT_EQ(view({"--peer-request", "none", "--peer-view", "--follow-restart", "--reference", root + "/ref.png", "--ignore",
                    "296,216,24,24", "--peer-cmd", "sleep:1", "--peer-cmd", "word:restart_streaming", "--quiet-ms",
                    "1500"},
                   summary),
              0)
        << summary << dump();
    // The first stream's last picture, and the second's.
    EXPECT_NE(summary.find(R"("ended_streams": [{"stream": 2, "result": "ok")"), std::string::npos) << summary;
    EXPECT_NE(summary.find(R"("display": {"quality": 0, "stream": 4})"), std::string::npos) << summary;
    EXPECT_NE(summary.find(R"("result": "ok", "bad_pixels": 0)"), std::string::npos) << summary;
    const std::string trace = read_file(root + "/viewer.jsonl");
    EXPECT_NE(trace.find(R"("msg": "stream_restarted", "stream": 4)"), std::string::npos) << trace;

    // Two streamers, one per stream, on channels numbered one past the other.
    const std::string log = read_file(root + "/app/kvsc_stream.out");
    const std::string channels = "-ipc kvsc_proxy_" + std::to_string(host->pid()) + "_";
    EXPECT_NE(log.find(channels + "0"), std::string::npos) << log;
    EXPECT_NE(log.find(channels + "1"), std::string::npos) << log;
    EXPECT_EQ(log.find(channels + "2"), std::string::npos) << log;
    std::vector<std::string> pids;
    const std::string starting = "desktop_streamer: --- starting ";
    for (size_t at = log.find(starting); at != std::string::npos; at = log.find(starting, at + 1))
        pids.push_back(log.substr(at + starting.size(), log.find(' ', at + starting.size()) - at - starting.size()));
    ASSERT_EQ(pids.size(), 2u) << log;
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_FALSE(host->done());
}

} // namespace
