// `QelOndurix install` and `uninstall` as root in an installation tree:
// the runtime folders, the two property lists as launchd reads them and the
// launchctl, rm and killall runs (tools/fake_launchctl, fake_rm,
// fake_killall, fake_id at their fixed paths under the system root), with
// uid 4242 ("tester") logged in at the console.
#include "../install_tree.h"
#include "program_run.h"

#include <osx/launchd.h>
#include <platform/launchd/sessions.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace service_install_e2e {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using ondurix_test::k_built;
using ondurix_test::read;

const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n<dict>\n";

class ServiceInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing the service needs root";
        tree = std::make_unique<install_tree>(k_built);
        namespace fs = std::filesystem;
        const std::string &root = tree->root;
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/var/run");
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(FAKE_RM, root + "/bin/rm");
        fs::copy_file(FAKE_KILLALL, root + "/usr/bin/killall");
        fs::copy_file(FAKE_ID, root + "/usr/bin/id");
        // The tree is root's and closed to others, as an installation is.
        ASSERT_EQ(::chmod(tree->base.c_str(), 0755), 0);
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ASSERT_TRUE(platform::launchd::write_login_records({{4242, "tester", 1700}}));
        ::unsetenv("QEL_SYSTEM_ROOT");
    }
    std::string daemon() const { return tree->root + "/Library/LaunchDaemons/net.dravo.qelondurix.service.plist"; }
    std::string agent() const { return tree->root + "/Library/LaunchAgents/net.dravo.qelondurix.agent.plist"; }

    std::unique_ptr<install_tree> tree;
};

TEST_F(ServiceInstall, InstallWritesAndLoadsBothJobsAndUninstallEndsThem)
{
    const std::string &root = tree->root;
    {
        program_run run(*tree, {"install"}, nullptr);
        EXPECT_EQ(run.wait(), 1);
    }
    EXPECT_EQ(read(daemon()), header + "<key>Label</key>\n<string>net.dravo.qelondurix.service</string>\n"
                                       "<key>ProgramArguments</key>\n<array>\n\t<string>" +
                                  tree->program +
                                  "</string>\n\t<string>service</string>\n</array>\n"
                                  "<key>RunAtLoad</key>\n<true/>\n<key>OnDemand</key>\n<false/>\n</dict>\n</plist>");
    EXPECT_EQ(read(agent()), header + "<key>Label</key>\n<string>net.dravo.qelondurix.agent</string>\n"
                                      "<key>LimitLoadToSessionType</key>\n<array>\n\t<string>Aqua</string>\n"
                                      "\t<string>LoginWindow</string>\n</array>\n"
                                      "<key>ProgramArguments</key>\n<array>\n\t<string>" +
                                 tree->install +
                                 "/QelOndurixMonitor</string>\n</array>\n"
                                 "<key>KeepAlive</key>\n<false/>\n<key>RunAtLoad</key>\n<false/>\n"
                                 "<key>Debug</key>\n<true/>\n<key>WatchPaths</key>\n<array>\n\t<string>" +
                                 root + "/Library/QelRuntime/status/monitor</string>\n</array>\n</dict>\n</plist>");
    EXPECT_EQ(read(root + "/fake/launchctl.args"),
              "load\t-w\t" + daemon() + "\nbootstrap\tgui/4242\t" + agent() + "\n");
    struct stat st{};
    ASSERT_EQ(::lstat((root + "/Library/QelRuntime/status/monitor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    for (const char *d : {"", "/sessions", "/status"}) {
        ASSERT_EQ(::lstat((root + "/Library/QelRuntime" + d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 01777u) << d;
    }
    EXPECT_EQ(std::filesystem::read_symlink(root + "/Library/QelRuntime/install").string(), tree->install);

    std::filesystem::remove(root + "/fake/launchctl.args");
    {
        program_run run(*tree, {"uninstall"}, nullptr);
        EXPECT_EQ(run.wait(), 1);
    }
    EXPECT_EQ(read(root + "/fake/launchctl.args"),
              "unload\t-w\t" + daemon() + "\nbootout\tgui/4242\t" + agent() + "\n");
    EXPECT_EQ(read(root + "/fake/rm.args"), "-fr\t--\t" + daemon() + "\n-fr\t--\t" + agent() + "\n");
    EXPECT_EQ(read(root + "/fake/killall.args"), "--\tQelOndurix\n");
    EXPECT_FALSE(std::filesystem::exists(daemon()));
    EXPECT_FALSE(std::filesystem::exists(agent()));
}

TEST_F(ServiceInstall, AProgramFolderOthersMayWriteGetsNoDaemon)
{
    ASSERT_EQ(::chmod(tree->install.c_str(), 0777), 0);
    program_run run(*tree, {"install"}, nullptr);
    // Neither job could be installed: the run says a step failed.
    EXPECT_EQ(run.wait(), 3);
    EXPECT_FALSE(std::filesystem::exists(daemon()));
    EXPECT_FALSE(std::filesystem::exists(agent()));
    EXPECT_NE(read(tree->root + "/tmp/jox_tmp.out").find("service_update: failed service update true"),
              std::string::npos);
}

} // namespace service_install_e2e
