// Stopping the daemon's plug-ins: a child that saves on SIGTERM, or, told
// to, ignores it.
#include "../TempSystemRoot.h"
#include "CYNX2ChildProcessX.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string kLogger = "StopProbe";

class PluginStop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = root.mkdir("/plugin/");
        std::filesystem::copy_file(STOP_PROBE, dir + kLogger);
    }
    void TearDown() override { CYNX2ChildProcessX::terminateAll(0); }

    std::string record() const { return TempSystemRoot::read(root.path("/stop_probe.log")); }
    bool recorded(const std::string &line) const { return record().find(line + "\n") != std::string::npos; }
    // Polls (bounded) until the child has written `line`.
    bool waitRecorded(const std::string &line) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!recorded(line)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    TempSystemRoot root;
    std::string dir;
};

TEST_F(PluginStop, ALoggerSavesOnTerminateAndOneThatIgnoresItIsKilledAfterTheGracePeriod)
{
    const pid_t saving = CYNX2ChildProcessX::launchAsChild(dir, kLogger);
    const pid_t stuck = CYNX2ChildProcessX::launchAsChild(dir, kLogger, {"ignore-sigterm"});
    ASSERT_GT(saving, 0);
    ASSERT_GT(stuck, 0);
    ASSERT_TRUE(waitRecorded("started " + std::to_string(saving))) << record();
    ASSERT_TRUE(waitRecorded("ignoring " + std::to_string(stuck))) << record();

    const auto start = std::chrono::steady_clock::now();
    CYNX2ChildProcessX::terminateAll(1500);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(recorded("stopped " + std::to_string(saving))) << "asked first, it saved: " << record();
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "the one ignoring SIGTERM had its grace period";
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(reaped(saving));
    EXPECT_TRUE(reaped(stuck)) << "killed and reaped, no zombie left";
    EXPECT_NE(kill(stuck, 0), 0);
    EXPECT_TRUE(CYNX2ChildProcessX::recordedChildren().empty());
}

TEST_F(PluginStop, ChildrenThatEndAtOnceAreNotWaitedForAndTheDaemonsStopStartsNoNewOne)
{
    const pid_t saving = CYNX2ChildProcessX::launchAsChild(dir, kLogger);
    ASSERT_GT(saving, 0);
    ASSERT_TRUE(waitRecorded("started " + std::to_string(saving))) << record();

    // In a process of its own: once the daemon's stop has begun, a plug-in
    // that a timer restarts must not be started any more.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto start = std::chrono::steady_clock::now();
            CYNX2ChildProcessX::terminateAll(10000, true);
            const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
            const bool refused = CYNX2ChildProcessX::launchAsChild(dir, kLogger) == -1;
            std::_Exit(quick && refused && CYNX2ChildProcessX::recordedChildren().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    CYNX2ChildProcessX::terminateAll(10000);
    EXPECT_TRUE(recorded("stopped " + std::to_string(saving)));
    EXPECT_TRUE(reaped(saving));
    EXPECT_GT(CYNX2ChildProcessX::launchAsChild(dir, kLogger), 0) << "an ordinary stop refuses nothing";
}

} // namespace
