// The monitor as launchd runs it for the real service: `QelOndurix
// install` in an installation tree whose QelOndurixMonitor is the built
// monitor, under tools/fake_launchd, which starts the service and, from the
// monitor watch file, the monitor as the console user 4242. The monitor
// registers with the service's endpoint, and its reports reach it.
#include "../../../tests/e2e/program_run.h"
#include "../monitor_support.h"

#include <net/net_test_support.h>
#include <support/run_as.h>

#include <gtest/gtest.h>

#include <memory>

namespace monitor_test {
namespace {

const ondurix_test::install_paths k_built = {QEL_STARTER, MONITOR_PROGRAM, FAKE_SUDO, FAKE_OPEN};

class MonitorUnderService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!mirn_test::reachable_by(4242, {MONITOR_CTL}) || !mirn_test::reachable_by(4243, {MONITOR_CTL}))
            GTEST_SKIP() << "uids 4242 and 4243 cannot run programs of this build tree (a folder above it is closed "
                         << "to other users): " << MONITOR_CTL;
        tree = std::make_unique<ondurix_test::install_tree>(k_built);
        namespace fs = std::filesystem;
        root = tree->root;
        for (const char *d : {"/bin", "/var/run", "/var/db/launchd/submitted", "/Library/LaunchAgents"})
            fs::create_directories(root + d);
        install_program(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        install_program(FAKE_RM, root + "/bin/rm");
        install_program(FAKE_KILLALL, root + "/usr/bin/killall");
        install_program(FAKE_ID, root + "/usr/bin/id");
        ASSERT_EQ(::chmod(tree->base.c_str(), 0755), 0);
        for (const char *d : {"/fake", "/tmp", "/Library/QelRuntime"})
            ASSERT_EQ(::chmod((root + d).c_str(), 01777), 0);
        std::ofstream(root + "/dev/console").close();
        ASSERT_EQ(::chown((root + "/dev/console").c_str(), 4242, 4242), 0);
    }
    void TearDown() override
    {
        if (launchd)
            launchd->terminate(15000);
        launchd.reset();
        tree.reset();
    }
    std::vector<std::string> env() const
    {
        return {"QEL_SYSTEM_ROOT=" + root, "TMPDIR=" + root + "/tmp", "HOME=" + root + "/home/user",
                "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"};
    }
    std::string service_log() const { return tree->install + "/jox_service.out"; }
    // The text in the service's log, which nothing else announces.
    bool service_logged(const std::string &text)
    {
        return net_test::eventually([&] { return read_file(service_log()).find(text) != std::string::npos; }, 30000);
    }

    std::unique_ptr<ondurix_test::install_tree> tree;
    std::string root;
    std::unique_ptr<child_run> launchd;
};

TEST_F(MonitorUnderService, StartsFromTheWatchFileRegistersAndReports)
{
    launchd = std::make_unique<child_run>(
        FAKE_LAUNCHD, std::vector<std::string>{"--session", "4242:tester", "--throttle-ms", "100"}, env());
    ASSERT_TRUE(net_test::eventually([&] { return std::filesystem::exists(root + "/fake/launchd.ready"); }, 20000));
    {
        ondurix_test::program_run install(*tree, {"install"}, nullptr);
        ASSERT_EQ(install.wait(), 1) << read_file(root + "/tmp/jox_tmp.out");
    }
    ASSERT_TRUE(service_logged("command from session 4242 \"monitor\"")) << read_file(root + "/fake/launchd.log");
    EXPECT_NE(read_file(root + "/fake/launchd.log").find(" uid=4242\n"), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(root + "/Library/QelRuntime/jox_monitor_4242.out"));

    child_run start(MONITOR_CTL, {"4242", "start", "probe", ARGV_RECORDER}, env());
    EXPECT_EQ(start.wait(20000), 0);
    EXPECT_EQ(start.rest(), "ok\n");
    EXPECT_TRUE(service_logged("command from session 4242 \"stopped\"")) << read_file(service_log());
    EXPECT_NE(read_file(root + "/fake/argv_recorder.runs").find("uid=4242\t"), std::string::npos);
}

} // namespace
} // namespace monitor_test
