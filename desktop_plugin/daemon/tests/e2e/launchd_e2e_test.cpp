// The helper's launchd jobs end to end, as root: the plug-in folder's
// launcher, library and package copied into a root-owned app folder under
// a temporary system root with the stand-in launchctl and id, the real
// rm, and a console login of uid 5001.
#include <osx/launchd.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/run_as.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <relay/e2e/relay_sim_support.h>

#include <qel_light/session/peer_transport.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using pavona_test::count_of;
using pavona_test::eventually;
using pavona_test::proc;
using pavona_test::read_file;

class LaunchdE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper's jobs are root's: run as root";
        root = mirn_test::make_temp_dir("launchd-e2e");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        namespace fs = std::filesystem;
        for (const char *d : {"/tmp", "/fake", "/bin", "/usr/bin", "/etc", "/var/run", "/Library", "/app"})
            fs::create_directories(root + d);
        ::chmod((root + "/tmp").c_str(), 01777);
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        app = root + "/app";
        const std::string pavona = std::filesystem::path(KVSC_DAEMON).parent_path();
        for (const char *f : {"kvsc_daemon", "Pavona.so", "kvsc_daemon.json"})
            fs::copy_file(pavona + "/" + f, app + "/" + f);
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(FAKE_ID, root + "/usr/bin/id");
        fs::copy_file("/bin/rm", root + "/bin/rm");
        std::ofstream(root + "/etc/passwd") << "ann:x:5001:5001::/:/bin/sh\n";
        ASSERT_EQ(::utmpxname(osx::login_records_path().c_str()), 0);
        std::ofstream(osx::login_records_path()).close();
        utmpx u{};
        u.ut_type = USER_PROCESS;
        u.ut_pid = 777;
        std::strncpy(u.ut_line, "console", sizeof u.ut_line);
        std::strncpy(u.ut_id, "c0", sizeof u.ut_id);
        std::strncpy(u.ut_user, "ann", sizeof u.ut_user);
        ::setutxent();
        ASSERT_NE(::pututxline(&u), nullptr);
        ::endutxent();
    }
    void TearDown() override
    {
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }
    int launcher(const std::vector<std::string> &args, std::string *out)
    {
        std::vector<std::string> argv{app + "/kvsc_daemon"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc p(argv, root + "/launcher.out");
        const int code = p.wait(60000);
        *out = read_file(root + "/launcher.out");
        return code;
    }
    std::string root, app;
};

TEST_F(LaunchdE2E, InstallWritesBothListsAndLoadsThemRemoveUnloadsAndDeletesThem)
{
    const std::string daemon = root + "/Library/LaunchDaemons/com.kvsc_daemon_jox.helper_service.plist";
    const std::string agent = root + "/Library/LaunchAgents/com.kvsc_daemon_jox.helper_agent.plist";
    std::string out;
    ASSERT_EQ(launcher({"--service-check", "--service-install"}, &out), 0) << out << read_file(app + "/kvsc_daemon.out");
    EXPECT_NE(out.find("\npid="), std::string::npos) << out;
    EXPECT_EQ(read_file(daemon), osx::launchd_daemon_plist("com.kvsc_daemon_jox.helper_service",
                                                           {app + "/kvsc_daemon", "--service"}));
    const std::string agent_list = read_file(agent);
    EXPECT_TRUE(agent_list == osx::launchd_agent_plist("com.kvsc_daemon_jox.helper_agent",
                                                       {app + "/kvsc_daemon", "--service-agent"}, app + "/agentstart"))
        << agent_list;
    EXPECT_FALSE(read_file(app + "/agentstart").empty());
    const std::string args = read_file(root + "/fake/launchctl.args");
    EXPECT_NE(args.find("load\t-w\t" + daemon + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("bootstrap\tgui/5001\t" + agent + "\n"), std::string::npos) << args;

    ASSERT_EQ(launcher({"--service-remove"}, &out), 0) << out;
    const std::string after = read_file(root + "/fake/launchctl.args").substr(args.size());
    EXPECT_EQ(after, "unload\t-w\t" + daemon + "\nbootout\tgui/5001\t" + agent + "\n");
    struct stat st{};
    EXPECT_NE(::lstat(daemon.c_str(), &st), 0);
    EXPECT_NE(::lstat(agent.c_str(), &st), 0);
}

TEST_F(LaunchdE2E, AnAppFolderOthersMayWriteIsNotInstalled)
{
    ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
    std::string out;
    // 1116, as far as an exit status carries it.
    EXPECT_EQ(launcher({"--service-install"}, &out), 1116 & 0xff) << out;
    EXPECT_NE(out.find("install_service: not owned by root or writable by others: " + app + "/kvsc_daemon"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("install_service: failed to install service"), std::string::npos) << out;
    struct stat st{};
    EXPECT_NE(::lstat((root + "/Library/LaunchDaemons/com.kvsc_daemon_jox.helper_service.plist").c_str(), &st), 0);
}

// The installed jobs as the stand-in launchd runs them: the service as
// root, the agents of the console logins 5001 and 5002 as their users, an
// instance of 5001 (QelLightFast stood in for by argv_recorder) that runs
// session-bound in 5001's session only while 5001 has the console.
class LaunchdRunE2E : public LaunchdE2E {
protected:
    void SetUp() override
    {
        LaunchdE2E::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!mirn_test::reachable_by(5001, {KVSC_DAEMON, ARGV_RECORDER}) ||
            !mirn_test::reachable_by(5002, {KVSC_DAEMON, ARGV_RECORDER}))
            GTEST_SKIP() << "uids 5001 and 5002 cannot run programs of this build tree (a folder above it is "
                         << "closed to other users): " << KVSC_DAEMON;
        namespace fs = std::filesystem;
        for (const char *d : {"/dev", "/user"})
            fs::create_directories(root + d);
        ::chmod((root + "/fake").c_str(), 01777);
        ASSERT_EQ(::chown((root + "/user").c_str(), 5001, 5001), 0);
        std::ofstream(root + "/dev/console").close();
        ASSERT_EQ(::chown((root + "/dev/console").c_str(), 5001, 5001), 0);
        std::ofstream(root + "/etc/passwd") << "ann:x:5001:5001::/:/bin/sh\nbob:x:5002:5002::/:/bin/sh\n";
        fs::copy_file(ARGV_RECORDER, app + "/QelLightFast");
        std::ofstream(root + "/fake/argv_recorder.sleep") << "60";
        launchd = std::make_unique<proc>(std::vector<std::string>{FAKE_LAUNCHD, "--session", "5001:ann", "--session",
                                                                  "5002:bob"},
                                         root + "/launchd.out");
        ASSERT_TRUE(eventually([&] { return ::access((root + "/fake/launchd.ready").c_str(), F_OK) == 0; }))
            << read_file(root + "/launchd.out");
    }
    void TearDown() override
    {
        if (launchd) {
            launchd->terminate();
            launchd.reset();
        }
        LaunchdE2E::TearDown();
    }
    // Whether `uid` may run the copied launcher and the build's programs.
    std::string launchd_log() { return read_file(root + "/fake/launchd.log"); }
    std::string service_log() { return read_file(app + "/kvsc_daemon.out"); }
    std::string agent_log(uid_t uid) { return read_file(root + "/tmp/kvsc_agent_" + std::to_string(uid) + ".out"); }
    std::string runs() { return read_file(root + "/fake/argv_recorder.runs"); }
    std::unique_ptr<proc> launchd;
};

TEST_F(LaunchdRunE2E, TheInstalledServiceRunsAnInstanceInItsUsersSessionWhileThatUserHasTheConsole)
{
    const std::string service = "com.kvsc_daemon_jox.helper_service";
    const std::string agent = "com.kvsc_daemon_jox.helper_agent";
    std::string out;
    ASSERT_EQ(launcher({"--service-check", "--service-install"}, &out), 0) << out << read_file(app + "/kvsc_daemon.out");
    // The service as root; the agents, started by the watch file, as their users.
    ASSERT_TRUE(eventually([&] {
        const std::string log = launchd_log();
        return log.find("start system " + service + " pid=") != std::string::npos &&
               log.find("start gui/5001 " + agent + " pid=") != std::string::npos &&
               log.find("start gui/5002 " + agent + " pid=") != std::string::npos;
    })) << launchd_log();
    EXPECT_NE(launchd_log().find("load system " + service + "\nstart system " + service + " pid="), std::string::npos);
    ASSERT_TRUE(eventually([&] { return service_log().find("console:5001 enabled: true") != std::string::npos; }))
        << service_log() << agent_log(5001) << launchd_log();

    // 5001 asks for an instance of its session from its connect file.
    const std::string check = root + "/user/77cd.dat";
    std::ofstream(check) << "record";
    ASSERT_EQ(::chown(check.c_str(), 5001, 5001), 0);
    {
        proc client({app + "/kvsc_daemon", "--instance-start", "77cd", "local", "connect_restore",
                     "file_check=" + check + "&session_switch=1"},
                    root + "/client.out", 5001);
        ASSERT_EQ(client.wait(30000), 0) << read_file(root + "/client.out");
    }
    const std::string args = "\t--connect-restore\t" + check + "\n";
    ASSERT_TRUE(eventually([&] { return count_of(runs(), args) == 1; })) << service_log() << agent_log(5001);
    EXPECT_EQ(runs().rfind("uid=5001\t", 0), 0u) << runs();
    EXPECT_NE(agent_log(5001).find("servant: running: 77cd exe: " + app + "/QelLightFast"), std::string::npos)
        << agent_log(5001);

    // The console passes to 5002: the session-bound instance is killed, and
    // its restarts find no agent they may use.
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 5002, 5002), 0);
    EXPECT_TRUE(eventually([&] { return service_log().find("77cd: exit: -9") != std::string::npos; }))
        << service_log() << agent_log(5001) << launchd_log();
    EXPECT_TRUE(eventually([&] { return service_log().find("console:5002 enabled: true") != std::string::npos; }))
        << service_log();
    EXPECT_TRUE(eventually([&] { return service_log().find("no agent running") != std::string::npos; }))
        << service_log();
    EXPECT_EQ(count_of(runs(), args), 1u) << runs();
    EXPECT_EQ(agent_log(5002).find("servant: running:"), std::string::npos) << agent_log(5002);

    // Back to 5001: the instance runs again in 5001's session.
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 5001, 5001), 0);
    EXPECT_TRUE(eventually([&] { return count_of(runs(), args) == 2; }, 30000)) << service_log() << agent_log(5001);
    EXPECT_EQ(count_of(runs(), "uid=5001\t"), count_of(runs(), "uid="));

    // Removal unloads both jobs, which ends them, and deletes both lists.
    ASSERT_EQ(::unlink(check.c_str()), 0);
    ASSERT_EQ(launcher({"--service-remove"}, &out), 0) << out;
    const std::string log = launchd_log();
    for (const std::string &line : {"unload system " + service + "\n", "unload gui/5001 " + agent + "\n",
                                    "unload gui/5002 " + agent + "\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_NE(log.find("exit system " + service + " pid="), std::string::npos) << log;
    struct stat st{};
    EXPECT_NE(::lstat((root + "/Library/LaunchDaemons/" + service + ".plist").c_str(), &st), 0);
    EXPECT_NE(::lstat((root + "/Library/LaunchAgents/" + agent + ".plist").c_str(), &st), 0);
    std::ifstream state(root + "/fake/launchd.state");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(state), {}), "");
}


// The processes whose program lies under `root` (copies a test installed
// there), by pid.
std::vector<pid_t> programs_under(const std::string &root)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        char target[4096];
        const ssize_t n = ::readlink((e.path().string() + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).rfind(root + "/", 0) == 0)
            out.push_back(pid_t(std::stoi(name)));
    }
    return out;
}

// The real session host in that service's care: QelLightFast as uid 5001
// through the stand-in relay to the operator simulator, whose bridge lets
// the viewer simulator play the operator's desktop plug-in and ask for
// restart and resume; the service has 5001's agent start the standby host
// from the connect file, which takes the session over once the first host
// is killed, and is itself session-bound.
class LaunchdHostE2E : public LaunchdRunE2E {
protected:
    void SetUp() override
    {
        LaunchdRunE2E::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        namespace fs = std::filesystem;
        for (const char *d : {"/certs", "/operator", "/Library/QelRuntime/sessions"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        fs::copy_file(QEL_LIGHT_FAST, app + "/QelLightFast", fs::copy_options::overwrite_existing);
        const std::string pavona = fs::path(KVSC_DAEMON).parent_path();
        fs::copy_file(pavona + "/kvsc_stream", app + "/kvsc_stream");
        ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        xstd::init_storage();
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root + "/certs"}, 60), 0);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, read_file(root + "/certs/peer-ca.pem"),
                                   xstd::file);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::file);
        for (const char *flag : {"2017-11-10 move restart and resume from the desktop plugin to the session host",
                                 "2017-11-10 disable rnr when connect file is deleted ex"})
            xstd::set_config_string_ex(xstd::system, std::string("Qel Ondurix\\flags\\") + flag::impl::desc_to_key(flag),
                                       "true", xstd::file);
    }
    void TearDown() override
    {
        first.reset();
        desk.reset();
        relay.reset();
        LaunchdRunE2E::TearDown();
        if (root.empty())
            return;
        // Nothing the test started outlives it: the hosts the agent started
        // end with their system root, which is gone now.
        std::vector<pid_t> left;
        const bool none = eventually([&] { return (left = programs_under(root)).empty(); }, 30000);
        // What each one is, and where it waits, before it is ended.
        std::string which;
        for (pid_t pid : left) {
            const std::string proc = "/proc/" + std::to_string(pid);
            std::string argv = read_file(proc + "/cmdline");
            std::replace(argv.begin(), argv.end(), '\0', ' ');
            which += "\n  " + std::to_string(pid) + ": " + argv + "(waits in " + read_file(proc + "/wchan") + ")";
        }
        for (pid_t pid : left)
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(none) << left.size() << " programs of " << root << " still run:" << which;
    }
    // The trace of the host whose trace holds `what` (each host writes its
    // own numbered folder), or "".
    std::string trace_with(const std::string &what)
    {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root + "/Library/QelRuntime/sessions", ec)) {
            const std::string text = read_file(e.path().string() + "/trace.out");
            if (text.find(what) != std::string::npos)
                return text;
        }
        return "";
    }
    std::string traces()
    {
        std::string out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root + "/Library/QelRuntime/sessions", ec))
            if (e.is_directory())
                out += "--- " + e.path().string() + "\n" + read_file(e.path().string() + "/trace.out");
        return out;
    }
    bool desk_has(const std::string &part, int seconds = 60)
    {
        return desk->wait(
            [&](const std::vector<std::string> &all) {
                return std::any_of(all.begin(), all.end(),
                                   [&](const std::string &l) { return l.find(part) != std::string::npos; });
            },
            seconds);
    }
    std::string desk_lines()
    {
        std::string out;
        for (const std::string &l : desk->lines())
            out += l.substr(0, 300) + "\n";
        return out;
    }
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> desk;
    std::unique_ptr<proc> first;
};

TEST_F(LaunchdHostE2E, RestartInitHasTheAgentStartTheStandbyHostWhichResumesTheSessionAfterTheFirstIsKilled)
{
    std::string out;
    ASSERT_EQ(launcher({"--service-check", "--service-install"}, &out), 0) << out << service_log();
    ASSERT_TRUE(eventually([&] { return service_log().find("console:5001 enabled: true") != std::string::npos; }))
        << service_log() << agent_log(5001) << launchd_log();

    const std::string certs = root + "/certs";
    relay = std::make_unique<relay_e2e::relay_sim>(root, R"({"connection_data": {"grid_id": "G1"},
        "connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"},
        "inner_tls": {"cert": ")" + certs + R"(/v1.pem", "key": ")" + certs + R"(/v1.key"},
        "sessions": {"table": [{"code": "123456", "sid": "5e55", "key": "k3y"}]}})");
    ASSERT_GT(relay->port, 0);
    const std::string port = std::to_string(relay->port);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
    const std::string bridge = root + "/bridge.sock";
    desk = std::make_unique<relay_e2e::line_child>(
        QEL_OPERATOR_SIM, std::vector<std::string>{"--port=" + port, "--code=123456", "--certs=" + certs,
                                                   "--root=" + root + "/operator", "--bridge=" + bridge});
    const std::vector<std::pair<std::string, std::string>> env{{"HOME", root + "/user"},
                                                               {"TMPDIR", root + "/tmp"}};
    first = std::make_unique<proc>(std::vector<std::string>{app + "/QelLightFast", "--grid-conf", "g", "--connect",
                                                            "123456", "--force-transport", "direct"},
                                   root + "/first.out", 5001, env);
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << desk_lines() << traces() << read_file(root + "/first.out");
    ASSERT_TRUE(desk_has(R"({"event":"bridge","state":"listening","name":"desktop"})", 10)) << desk_lines();

    // The operator's plug-in asks for restart and resume.
    proc viewer({PYTHON3, KVSC_VIEWER, "--plugin-peer", bridge, "--peer-request", "none", "--peer-wait", "3",
                 "--trace", root + "/viewer.jsonl", "--peer-cmd", "restart_init"},
                root + "/viewer.out");
    EXPECT_EQ(viewer.wait(60000), 0) << read_file(root + "/viewer.out");
    ASSERT_TRUE(eventually([&] { return !trace_with("restart&resume started").empty(); }, 30000))
        << traces() << service_log();

    // The agent of 5001 starts the standby host from the connect file; it
    // waits for the first one's lock.
    const std::string waiting = "cannot lock session: " + std::to_string(first->pid());
    ASSERT_TRUE(eventually([&] { return !trace_with(waiting).empty(); }, 60000))
        << service_log() << agent_log(5001) << traces();
    EXPECT_NE(agent_log(5001).find("servant: running: "), std::string::npos) << agent_log(5001);
    EXPECT_NE(agent_log(5001).find("exe: " + app + "/QelLightFast"), std::string::npos) << agent_log(5001);
    // The connect file is named after the session's id (the sid "5e55").
    const std::string id = "35653535";
    const std::string file = root + "/Library/QelRuntime/sessions/" + id + ".dat";
    const std::string standby = trace_with(waiting);
    EXPECT_NE(standby.find("\"--connect-restore " + file + "\""), std::string::npos) << standby;
    EXPECT_NE(agent_log(5001).find("servant: running: " + id + " exe: " + app + "/QelLightFast"), std::string::npos)
        << agent_log(5001);
    // The agent's child, as 5001.
    const auto standby_pid = [&] {
        const std::string log = service_log();
        const std::string tag = id + ": pid: ";
        const size_t at = log.find(tag);
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + tag.size());
    };
    ASSERT_GT(standby_pid(), 0) << service_log();
    const pid_t resumed_pid = standby_pid();
    EXPECT_NE(read_file("/proc/" + std::to_string(resumed_pid) + "/status").find("\nUid:\t5001\t5001\t"),
              std::string::npos);

    const size_t lines_before_kill = desk->lines().size();
    ::kill(first->pid(), SIGKILL);
    EXPECT_EQ(first->wait(10000), 128 + SIGKILL);
    const auto resolutions = [&] { return count_of(relay->logged(), "\"event\": \"session-resolved\""); };
    ASSERT_TRUE(eventually([&] { return resolutions() >= 2; }, 60000)) << relay->logged() << traces();
    const auto resumed = [&] {
        const std::vector<std::string> all = desk->lines();
        for (size_t i = lines_before_kill; i < all.size(); ++i)
            if (all[i].find(R"("status":"session_connect")") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(resumed, 60000)) << desk_lines() << traces();
    EXPECT_EQ(desk_lines().find("invalid_reconnect"), std::string::npos) << desk_lines();
    // The same session: the second resolution proves it by its sid, not a code.
    std::vector<std::string> asked;
    {
        std::istringstream lines(relay->logged());
        for (std::string l; std::getline(lines, l);)
            if (l.find("resolve_session2") != std::string::npos)
                asked.push_back(l);
    }
    ASSERT_EQ(asked.size(), 2u) << relay->logged();
    EXPECT_NE(asked[1].find("\"code\": \"\""), std::string::npos) << asked[1];
    EXPECT_NE(asked[1].find("\"sid\": \"4 bytes\""), std::string::npos) << asked[1];
    // The desk says "version" again (the new host never heard it) and the
    // plug-ins link anew.
    ASSERT_TRUE(desk->say("version"));
    EXPECT_TRUE(desk->wait(
        [&](const std::vector<std::string> &all) {
            return std::count_if(all.begin(), all.end(), [](const std::string &l) {
                       return l.find(R"({"event":"linked","name":"desktop")") != std::string::npos;
                   }) >= 2;
        },
        60))
        << desk_lines() << traces();

    // The console passes to 5002: the resumed host, session-bound, is
    // killed, and nothing starts in 5002's session.
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 5002, 5002), 0);
    EXPECT_TRUE(eventually([&] { return service_log().find(id + ": exit: -9") != std::string::npos; }))
        << service_log() << agent_log(5001);
    EXPECT_TRUE(eventually([&] { return ::access(("/proc/" + std::to_string(resumed_pid)).c_str(), F_OK) != 0; }));
    EXPECT_TRUE(eventually([&] { return service_log().find(id + ": agent error: no agent running") != std::string::npos; }))
        << service_log();
    EXPECT_EQ(agent_log(5002).find("servant: running:"), std::string::npos) << agent_log(5002);

    // Back to 5001: the host starts again from the connect file left by the
    // killed one, in 5001's session.
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 5001, 5001), 0);
    EXPECT_TRUE(eventually([&] { return count_of(agent_log(5001), "servant: running: " + id + " exe: ") == 2; }, 30000))
        << service_log() << agent_log(5001);
    EXPECT_EQ(agent_log(5002).find("servant: running:"), std::string::npos) << agent_log(5002);

    // Removal unloads both jobs and deletes both lists.
    ASSERT_EQ(launcher({"--service-remove"}, &out), 0) << out;
    const std::string log = launchd_log();
    for (const std::string &line : {std::string("unload system com.kvsc_daemon_jox.helper_service\n"),
                                    std::string("unload gui/5001 com.kvsc_daemon_jox.helper_agent\n")})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    struct stat st{};
    EXPECT_NE(::lstat((root + "/Library/LaunchDaemons/com.kvsc_daemon_jox.helper_service.plist").c_str(), &st), 0);
    EXPECT_NE(::lstat((root + "/Library/LaunchAgents/com.kvsc_daemon_jox.helper_agent.plist").c_str(), &st), 0);
}

} // namespace
