// The end of the main road across processes: the service harness (the
// registry, its connection and the endpoint "qel_ondurix"), the stand-in
// relay with its control server and session table, the operator a control
// client (operator_sim --control) and a desk (operator_sim), and the
// stand-in session monitor that asks the local user and runs the session
// host QelLightFast from the vector it is given.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/run_as.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

const std::string k_code = "424242";
const std::string k_denied = "Remote desktop connection was denied by remote user.";
const std::string k_cannot = "Remote computer cannot start Qel Light Client.";

size_t count_parts(const strings &lines, const std::string &part)
{
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(part) != std::string::npos; }));
}

class SessionStartE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service reads the console's owner and runs the monitors' session host as root";
        net_test::library();
        root = mirn_test::make_temp_dir("session-start-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        for (const std::string &d : {install, root + "/etc", root + "/tmp", root + "/fake", root + "/programs",
                                     root + "/operator", root + "/desk", root + "/dev",
                                     root + "/Library/QelRuntime/sessions", root + "/Library/QelRuntime/status"})
            fs::create_directories(d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        // The console belongs to root here: the session host runs as its
        // owner, through root's monitor.
        std::ofstream(root + "/dev/console");
        fs::copy_file(QEL_LIGHT_FAST, install + "/QelLightFast");
        fs::copy_file(QEL_FX_PAVONA, install + "/Pavona.so");
        fs::copy_file(FAKE_KVSC_DAEMON, install + "/kvsc_daemon");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario());
        ASSERT_GT(relay->port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(relay->port);
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", address);
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        // The session host's own settings of the grid: the relay, the
        // desk's CA and the DH group.
        def.set_grid_setting("Qel Light::address", address);
        def.set_grid_setting("Qel Light::ports", std::to_string(relay->port));
        xstd::set_config_string_ex(xstd::system, "Qel Light\\peer_channel_ca",
                                   mirn_test::read_file(root + "/peer-ca.pem"), xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Light\\peer_channel_dh", mirn::ffdhe2048_pem(), xstd::file);
        def.save_jox_clients({"anna"}, false);
        def.set_jox_client_option("", "user_consent", "true");
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5("hunter2"), xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\download_client", "false", xstd::file);
    }
    void TearDown() override
    {
        // The real monitor ends only by a signal.
        if (real_monitor)
            ::kill(real_monitor->pid(), SIGKILL);
        real_monitor.reset();
        desk.reset();
        viewer_side.reset();
        remote.reset();
        op.reset();
        harness.reset();
        monitor.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }
    static qel_jox::connection_def def() { return qel_jox::connection_def("G1", "Grid One", "", xstd::system); }
    std::string scenario() const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "programs": {"dir": ")" + root + R"(/programs"},
                   "sessions": {"table": [{"code": ")" + k_code + R"("}]},
                   "jox": {"server": {"lists": {"cli_list": [{"co_id": "anna", "user": "anna", "fullname": "Anna A"}]},
                                      "programs": {"Qel Light Desk": [{"name": "Qel Light Desk", "file_name": "viewer.bin"}],
                                                   "Qel Light Client": [{"name": "Qel Light Client", "file_name": "client.bin"}]},
                                      "signed": {"parts": 1}}}})";
    }
    void start_monitor(const strings &knobs = {})
    {
        strings args = {FAKE_MONITOR, "--root=" + root, "--uid=0"};
        args.insert(args.end(), knobs.begin(), knobs.end());
        monitor = std::make_unique<relay_e2e::line_child>("/usr/bin/python3", args);
        ASSERT_TRUE(monitor->wait_line("listening")) << said();
    }
    // The built monitor, run by `program` with `args`, once the service has
    // it as the monitor of `session`.
    void start_real_monitor(const std::string &program, const strings &args, uid_t session)
    {
        real_monitor = std::make_unique<relay_e2e::line_child>(program, args);
        const std::string line =
            "monitor of session " + std::to_string(session) + ": pid " + std::to_string(real_monitor->pid()) + " ";
        ASSERT_TRUE(net_test::eventually(
            [&] { return mirn_test::read_file(install + "/harness.log").find(line) != std::string::npos; }, 30000))
            << said();
    }
    // The service, registered; `uid` is the computer's id at the relay.
    void start_service()
    {
        harness = std::make_unique<relay_e2e::line_child>(CONNECTIONS_HARNESS, strings{install});
        ASSERT_TRUE(harness->wait_line("started")) << said();
        // Registered at the relay, and the client list read.
        ASSERT_TRUE(net_test::eventually(
            [&] {
                const std::string log = relay->logged();
                return log.find(R"("event": "jox-computer")") != std::string::npos &&
                       log.find(R"("command": "get_list", "event": "jox-reply")") != std::string::npos;
            },
            60000))
            << said();
        uid = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\uid");
    }
    void start_operator()
    {
        const std::string secrets = root + "/operator/passwords";
        std::ofstream(secrets) << "global hunter2\n";
        ASSERT_EQ(::chmod(secrets.c_str(), 0600), 0);
        op = std::make_unique<relay_e2e::line_child>(
            OPERATOR_SIM, strings{"--control", "--port=" + std::to_string(relay->port), "--root=" + root + "/operator",
                                  "--certs=" + root, "--user=anna", "--password-file=" + secrets});
        ASSERT_TRUE(op->wait_line(R"({"event":"reply","kind":"ok","command":"protocol"})")) << said();
    }
    void start_all(const strings &knobs = {})
    {
        ASSERT_NO_FATAL_FAILURE(start_monitor(knobs));
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_NO_FATAL_FAILURE(start_operator());
    }
    bool saw(relay_e2e::line_child &who, const std::string &part, int seconds = 30)
    {
        return who.wait([&](const strings &all) { return count_parts(all, part) >= 1; }, seconds);
    }
    std::string history() { return mirn_test::read_file(install + "/sessions.xml"); }
    std::string said()
    {
        std::string out;
        const std::pair<const char *, relay_e2e::line_child *> all[] = {
            {"monitor", monitor.get()}, {"harness", harness.get()}, {"operator", op.get()}, {"desk", desk.get()},
            {"remote", remote.get()},   {"viewer side", viewer_side.get()}};
        for (const auto &[name, who] : all) {
            out += std::string("--- ") + name + "\n";
            if (who)
                for (const std::string &l : who->lines())
                    out += l.substr(0, 400) + "\n";
        }
        out += "--- relay\n" + (relay ? relay->logged() : std::string());
        return out + "--- log\n" + mirn_test::read_file(install + "/harness.log") + mirn_test::read_file(install + "/probe.log");
    }

    std::string root, install, uid;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> monitor, harness, op, desk, remote, viewer_side, real_monitor;
};

TEST_F(SessionStartE2E, ConsentThenCodeStartsTheHostAndItsEndReportsOk)
{
    ASSERT_NO_FATAL_FAILURE(start_all({"--consent=accept"}));
    op->say("connect " + uid + " consent may I come in");
    ASSERT_TRUE(saw(*monitor, "consent confirm\tanna\t30\ttrue\tmay I come in")) << said();
    ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    op->say("code " + uid + " " + k_code);
    ASSERT_TRUE(saw(*monitor, "ran " + install + "/QelLightFast\t--wait-for-exit\t--auto-close\t--qeljox\t--connect\t" +
                                  k_code + "\t--on-connect\tdesktop?show&control&restart=begin"))
        << said();
    const std::string ran = [&] {
        for (const std::string &l : monitor->lines())
            if (l.rfind("ran ", 0) == 0)
                return l;
        return std::string();
    }();
    EXPECT_NE(ran.find("\t--grid-conf\tGrid One\t--status-path\t" + root + "/Library/QelRuntime/status\t--external-gui\t"),
              std::string::npos)
        << ran;
    // The restart helper ran first.
    EXPECT_EQ(mirn_test::read_file(root + "/fake/kvsc_daemon.args"), "--service-check\t--service-install\n");
    desk = std::make_unique<relay_e2e::line_child>(
        OPERATOR_SIM, strings{"--port=" + std::to_string(relay->port), "--code=" + k_code, "--certs=" + root,
                              "--root=" + root + "/desk", "--plugins=desktop:10,sysinfo:11"});
    ASSERT_TRUE(saw(*desk, R"({"event":"version","version":"4.4.0"})", 60)) << said();
    // The desk closes the session; the host ends and the monitor reports.
    std::string host_start;
    for (const std::string &l : monitor->lines())
        if (l.rfind("start monitor-", 0) == 0)
            host_start = l.substr(6);
    desk->say("close_connection");
    ASSERT_TRUE(saw(*monitor, "stopped " + host_start + " ", 60)) << said();
    desk.reset();
    ASSERT_TRUE(saw(*op, R"({"event":"send_start","peer":")" + uid + R"(","result":"ok"})")) << said();
    ASSERT_TRUE(net_test::eventually([&] { return history().find("<id>light</id>") != std::string::npos; }, 10000))
        << history();
}

// The service's start through the built session monitor, not the stand-in:
// the monitor of the console's owner registers with the service, takes its
// "start", runs the host from the command line it is sent, and its report
// of the host's end gives the operator "ok".
TEST_F(SessionStartE2E, TheRealMonitorRunsTheHostAndItsReportEndsTheStart)
{
    def().set_jox_client_option("", "user_consent", "");
    fs::copy_file(QEL_ONDURIX_MONITOR, install + "/QelOndurixMonitor");
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(start_real_monitor(install + "/QelOndurixMonitor", {}, 0));
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " password");
    ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    op->say("code " + uid + " " + k_code);
    desk = std::make_unique<relay_e2e::line_child>(
        OPERATOR_SIM, strings{"--port=" + std::to_string(relay->port), "--code=" + k_code, "--certs=" + root,
                              "--root=" + root + "/desk", "--plugins=desktop:10,sysinfo:11"});
    ASSERT_TRUE(saw(*desk, R"({"event":"version","version":"4.4.0"})", 60)) << said();
    desk->say("close_connection");
    ASSERT_TRUE(saw(*op, R"({"event":"send_start","peer":")" + uid + R"(","result":"ok"})", 60)) << said();
    desk.reset();
    // The monitor logs the program and the number of its words, not them.
    const std::string monitor_log = mirn_test::read_file(root + "/Library/QelRuntime/jox_monitor_0.out");
    EXPECT_NE(monitor_log.find("starting: " + install + "/QelLightFast, "), std::string::npos) << monitor_log;
    EXPECT_EQ(monitor_log.find(k_code), std::string::npos) << monitor_log;
}

// A downloaded client for a console user who is not root, through that
// user's built monitor (uid 4242): the files of the launch are the user's,
// the client reports its code through the status FIFO, and the operator
// gets "ok".
TEST_F(SessionStartE2E, ADownloadedClientRunsAsTheConsoleUserThroughTheirMonitor)
{
    constexpr uid_t user = 4242;
    if (!mirn_test::reachable_by(user, {QEL_ONDURIX_MONITOR, FAKE_SESSION_CLIENT}))
        GTEST_SKIP() << "uid 4242 cannot run programs of this build tree (a folder above it is closed to others)";
    fs::copy_file(FAKE_SESSION_CLIENT, root + "/programs/client.bin");
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\download_client", "true", xstd::file);
    def().set_jox_client_option("", "user_consent", "");
    // The user's session: the console is theirs, and the folders every
    // session writes into are shared.
    fs::permissions(root, fs::perms(0755));
    for (const std::string &d : {root + "/tmp", root + "/fake", root + "/Library/QelRuntime"})
        fs::permissions(d, fs::perms(01777));
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), user, user), 0);
    fs::copy_file(QEL_ONDURIX_MONITOR, install + "/QelOndurixMonitor");
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(start_real_monitor(
        "/usr/bin/setpriv", {"--reuid=4242", "--regid=4242", "--clear-groups", "--", install + "/QelOndurixMonitor"},
        user));
    ASSERT_NO_FATAL_FAILURE(start_operator());
    op->say("connect " + uid + " password");
    ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    op->say("code " + uid + " " + k_code);
    ASSERT_TRUE(saw(*op, R"({"event":"send_start","peer":")" + uid + R"(","result":"ok"})", 60)) << said();
    // The client ran, found a reader on the FIFO and wrote its lines.
    EXPECT_TRUE(fs::exists(root + "/fake/session_client.reported")) << said();
    // The code is on no argument vector another user can read: it reached
    // the client in the user's own 0600 command-line file.
    const std::string args = mirn_test::read_file(root + "/fake/session_client.args");
    EXPECT_EQ(args.find(k_code), std::string::npos) << args;
    EXPECT_NE(args.find("\t--cmd\t" + root + "/tmp/qel_session_"), std::string::npos) << args;
    EXPECT_EQ(mirn_test::read_file(root + "/fake/session_client.cmd"), "\"--connect\" \"" + k_code + "\"\n");
    EXPECT_EQ(mirn_test::read_file(root + "/fake/session_client.cmd_stat"), "600 4242 700\n");
    // The launch's folder and the command-line file go with the launch.
    EXPECT_TRUE(net_test::eventually(
        [&] {
            for (const auto &e : fs::directory_iterator(root + "/tmp"))
                if (e.path().filename().string().rfind("QelLight_FIFO_", 0) == 0 ||
                    e.path().filename().string().rfind("qel_session_", 0) == 0)
                    return false;
            return true;
        },
        30000));
}

// The computer's own "notify_show" asks the local user about a client that
// came in by password: a code sent at once starts nothing, and the same
// client's code starts the host only after the user accepted.
struct held_answer {
    const char *name;
    const char *answer;
    bool starts;
};
void PrintTo(const held_answer &a, std::ostream *os) { *os << a.name; }

class SessionStartE2EHeldQuestion : public SessionStartE2E, public ::testing::WithParamInterface<held_answer> {};

TEST_P(SessionStartE2EHeldQuestion, OnlyTheCodeAskedForAfterConsentStartsTheHost)
{
    def().set_jox_client_option("", "user_consent", "");
    def().set_jox_client_option("", "notify_show", "true");
    ASSERT_NO_FATAL_FAILURE(start_all({"--consent=hold"}));
    op->say("connect " + uid + " password");
    ASSERT_TRUE(saw(*monitor, "consent notify\tanna\t")) << said();
    op->say("code " + uid + " " + k_code);
    ASSERT_TRUE(net_test::eventually([&] { return history().find("<reason>protocol</reason>") != std::string::npos; },
                                     10000))
        << history();
    monitor->say(std::string("answer ") + GetParam().answer);
    if (GetParam().starts) {
        ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    } else {
        ASSERT_TRUE(saw(*op, R"({"event":"message","peer":")" + uid + R"(","text":")" + k_denied + "\"")) << said();
    }
    // The client's code once more: it gets the host only when asked for it.
    const size_t passwords = count_parts(op->lines(), R"({"event":"password")");
    op->say("code " + uid + " " + k_code);
    if (GetParam().starts) {
        ASSERT_TRUE(saw(*monitor, "ran " + install + "/QelLightFast\t")) << said();
    } else {
        // The rejected client is gone: its code is a stranger's, asked for
        // a password.
        ASSERT_TRUE(op->wait([&](const strings &all) { return count_parts(all, R"({"event":"password")") > passwords; },
                             30))
            << said();
    }
    EXPECT_EQ(count_parts(monitor->lines(), "ran "), GetParam().starts ? 1u : 0u) << said();
}

INSTANTIATE_TEST_SUITE_P(Answers, SessionStartE2EHeldQuestion,
                         ::testing::Values(held_answer{"Accepted", "accept", true},
                                           held_answer{"Rejected", "deny", false}),
                         [](const ::testing::TestParamInfo<held_answer> &info) { return std::string(info.param.name); });

// What the local user or the monitor answered, and the text the operator
// gets for it.
struct refusal {
    const char *name;
    strings knobs;
    std::string text;
};
void PrintTo(const refusal &r, std::ostream *os) { *os << r.name; }

class SessionStartE2ERefusal : public SessionStartE2E, public ::testing::WithParamInterface<refusal> {};

TEST_P(SessionStartE2ERefusal, EndsFailedAndNoHostRuns)
{
    ASSERT_NO_FATAL_FAILURE(start_all(GetParam().knobs));
    op->say("connect " + uid + " consent please");
    ASSERT_TRUE(saw(*op, R"({"event":"message","peer":")" + uid + R"(","text":")" + GetParam().text + "\""))
        << said();
    EXPECT_EQ(count_parts(op->lines(), R"({"event":"getcode")"), 0u) << said();
    EXPECT_EQ(count_parts(monitor->lines(), "ran "), 0u) << said();
    EXPECT_FALSE(fs::exists(root + "/fake/kvsc_daemon.args"));
}

INSTANTIATE_TEST_SUITE_P(Answers, SessionStartE2ERefusal,
                         ::testing::Values(refusal{"Denied", {"--consent=deny"}, k_denied},
                                           refusal{"TimedOut", {"--consent=timeout", "--timeout-ms=10"}, k_denied},
                                           refusal{"CannotShow", {"--consent=cannot-show"}, k_denied},
                                           refusal{"EmptyReply", {"--reply=empty"}, k_cannot}),
                         [](const ::testing::TestParamInfo<refusal> &info) { return std::string(info.param.name); });

TEST_F(SessionStartE2E, AReportUnderAnotherUidEndsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_all({"--consent=accept", "--report=other-uid"}));
    op->say("connect " + uid + " consent please");
    ASSERT_TRUE(saw(*monitor, "stopped monitor-")) << said();
    EXPECT_FALSE(op->wait([&](const strings &all) { return count_parts(all, R"({"event":"getcode")") >= 1; }, 3))
        << said();
}

TEST_F(SessionStartE2E, AnAllowedHeadlessHostRunsAsTheServicesChild)
{
    fs::remove(install + "/QelLightFast");
    fs::copy_file(ARGV_RECORDER, install + "/QelLightFast");
    def().set_jox_client_option("", "user_consent", "");
    def().set_jox_client_option("", "allow_headless", "true");
    ASSERT_NO_FATAL_FAILURE(start_all());
    op->say("connect " + uid + " password");
    ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    op->say("code " + uid + " " + k_code + " - --on-connect main?headless=true --external-gui /bin/sh");
    ASSERT_TRUE(saw(*op, R"({"event":"send_start","peer":")" + uid + R"(","result":"ok"})")) << said();
    const std::string runs = mirn_test::read_file(root + "/fake/argv_recorder.runs");
    EXPECT_NE(runs.find("uid=0\t"), std::string::npos) << runs;
    EXPECT_NE(runs.find("\t--on-connect\tmain?headless=true\t--grid-conf\tGrid One\t"), std::string::npos) << runs;
    EXPECT_EQ(runs.find("/bin/sh"), std::string::npos) << runs;
    // The code is not on the host's argument vector but in its command-line
    // file, which goes when the host has ended.
    EXPECT_EQ(runs.find(k_code), std::string::npos) << runs;
    EXPECT_NE(runs.find("\t--cmd\t" + root + "/tmp/qel_session_"), std::string::npos) << runs;
    EXPECT_TRUE(net_test::eventually(
        [&] {
            for (const auto &e : fs::directory_iterator(root + "/tmp"))
                if (e.path().filename().string().rfind("qel_session_", 0) == 0)
                    return false;
            return true;
        },
        30000));
    EXPECT_EQ(count_parts(monitor->lines(), "start monitor-"), 0u) << said();
    EXPECT_FALSE(fs::exists(root + "/fake/kvsc_daemon.args"));
}

// A forced download: the session host comes from the server, not from the
// installation, and starts through the monitor as the installed one does.
TEST_F(SessionStartE2E, AForcedDownloadStartsTheDownloadedHost)
{
    fs::copy_file(ARGV_RECORDER, root + "/programs/client.bin");
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\download_client", "true", xstd::file);
    def().set_jox_client_option("", "user_consent", "");
    ASSERT_NO_FATAL_FAILURE(start_all());
    op->say("connect " + uid + " password");
    ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    op->say("code " + uid + " " + k_code);
    ASSERT_TRUE(saw(*op, R"({"event":"send_start","peer":")" + uid + R"(","result":"ok"})", 60)) << said();
    const std::string log = relay->logged();
    EXPECT_NE(log.find(R"("command": "programs_list_2", "event": "jox-request", )"
                       R"("fields": {"options": {"name": "Qel Light Client", )"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("command": "programs_start_2", "event": "jox-request")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("name": "client.bin", "query": )"), std::string::npos) << log;
    const std::string runs = mirn_test::read_file(root + "/fake/argv_recorder.runs");
    EXPECT_NE(runs.find("--wait-for-exit\t--auto-close\t--qeljox\t--connect\t" + k_code + "\t"), std::string::npos)
        << runs;
    // The operator sent no arguments of its own: the downloaded host is
    // told where its window goes instead, right before the launcher's own
    // options.
    EXPECT_NE(runs.find("\t--connect\t" + k_code + "\t--on-connect\tdesktop?show&control&restart=begin"
                        "\t--on-load\tmain?sticky&pos=rightbottom\t--notification-file\t"),
              std::string::npos)
        << runs;
    EXPECT_EQ(count_parts(monitor->lines(), "ran "), 1u) << said();
    EXPECT_EQ(count_parts(monitor->lines(), "ran " + install + "/QelLightFast"), 0u) << said();
    // The installed road's restart helper is not run for a downloaded host.
    EXPECT_FALSE(fs::exists(root + "/fake/kvsc_daemon.args"));
}

// The login window owns the console: nothing to lock, and the start waits
// for its monitor to answer "ping" steadily before it goes there.
TEST_F(SessionStartE2E, ALockedStartGoesToAStableLoginWindowMonitor)
{
    def().set_jox_client_option("", "user_consent", "");
    def().set_jox_client_option("", "lock_computer", "true");
    ASSERT_NO_FATAL_FAILURE(start_all());
    op->say("connect " + uid + " password");
    ASSERT_TRUE(saw(*op, R"({"event":"getcode")")) << said();
    op->say("code " + uid + " " + k_code);
    ASSERT_TRUE(saw(*monitor, "ran " + install + "/QelLightFast\t")) << said();
    const strings lines = monitor->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("lock")), 0) << said();
    const auto start = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("start ", 0) == 0; });
    EXPECT_GE(size_t(std::count(lines.begin(), start, std::string("ping"))), 5u) << said();
    EXPECT_EQ(count_parts(lines, "options lock_computer=true"), 1u) << said();
}

// The accessing side: this computer asks a remote one for a session; the
// remote's "getcode" starts the viewer, downloaded from the server, and
// the words of its output file shape what goes back.
struct viewer_output {
    const char *name;
    std::string text;
    std::string code;          // the code sent to the remote computer
    std::string session_start; // the fields of "session_start", or "" when none is sent
    std::string fourth;        // a fourth word, sent with the code
};
void PrintTo(const viewer_output &v, std::ostream *os) { *os << v.name; }

class SessionStartE2EViewer : public SessionStartE2E, public ::testing::WithParamInterface<viewer_output> {};

TEST_P(SessionStartE2EViewer, TheOutputFileShapesTheCodeAndTheSessionStart)
{
    fs::copy_file(FAKE_SESSION_CLIENT, root + "/programs/viewer.bin");
    std::ofstream(root + "/fake/session_client.output") << GetParam().text;
    remote = std::make_unique<relay_e2e::line_child>(
        OPERATOR_SIM, strings{"--remote-computer", "--uid=uid-remote", "--port=" + std::to_string(relay->port),
                              "--root=" + root + "/desk", "--certs=" + root, "--on-connect=getcode"});
    ASSERT_TRUE(remote->wait_line(R"({"event":"reply","kind":"ok","command":"register"})")) << said();
    viewer_side = std::make_unique<relay_e2e::line_child>(CTRL_CONNECTION_PROBE, strings{install, "Grid One", "0"});
    ASSERT_TRUE(saw(*viewer_side, "registered ", 60)) << said();
    viewer_side->say("light uid-remote");
    ASSERT_TRUE(saw(*remote, R"("command":"code")", 60)) << said();
    const std::string args = mirn_test::read_file(root + "/fake/session_client.args");
    EXPECT_NE(args.find("\t--get-code\t"), std::string::npos) << args;
    EXPECT_NE(args.find("\t--output-file\t"), std::string::npos) << args;
    // The code travels to the remote computer inside a relayed message.
    const std::string log = relay->logged();
    EXPECT_NE(log.find(xstd::hexcode(GetParam().code + char(GetParam().code.size()) + std::string("\x01") + "code")), std::string::npos) << log;
    if (GetParam().session_start.empty()) {
        EXPECT_EQ(log.find(R"("command": "session_start")"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(R"("command": "session_start", "event": "jox-request", "fields": {"client": "uid-remote", )" +
                           GetParam().session_start + "}"),
                  std::string::npos)
            << log;
    }
    if (!GetParam().fourth.empty()) {
        EXPECT_NE(log.find(xstd::hexcode(GetParam().fourth)), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, SessionStartE2EViewer,
    ::testing::Values(viewer_output{"OneWord", "777001\n", "777001", "", ""},
                      viewer_output{"TwoWords", "777002 S2\n", "777002", R"("word2": "S2", "word3": "")", ""},
                      viewer_output{"FourWords", "777004 S4 T4 U4\n", "777004", R"("word2": "S4", "word3": "T4")",
                                    "U4"}),
    [](const ::testing::TestParamInfo<viewer_output> &info) { return std::string(info.param.name); });

} // namespace
