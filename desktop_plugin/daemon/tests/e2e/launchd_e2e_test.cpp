// The helper's launchd jobs end to end, as root: the plug-in folder's
// launcher, library and package copied into a root-owned app folder under
// a temporary system root with the stand-in launchctl and id, the real
// rm, and a console login of uid 5001.
#include <osx/launchd.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>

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
        if (!reachable(5001) || !reachable(5002))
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
    bool reachable(uid_t uid)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            ::_exit(::access(KVSC_DAEMON, X_OK) == 0 && ::access(ARGV_RECORDER, X_OK) == 0 ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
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

} // namespace
