// The helper's launchd jobs end to end, as root: the plug-in folder's
// launcher, library and package copied into a root-owned app folder under
// a temporary system root with the stand-in launchctl and id, the real
// rm, and a console login of uid 5001.
#include <osx/launchd.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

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

} // namespace
