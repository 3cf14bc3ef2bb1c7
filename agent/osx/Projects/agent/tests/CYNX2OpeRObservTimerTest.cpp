#include "CYNX2ChildProcessX.h"
#include "CYNX2OpeRObservTimer.h"
#include "CYNX2OperationLogAction.h"
#include "DaemonFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

using namespace daemon_fixture;

TEST(CYNX2OpeRObservTimer, RestartsTheLoggerItStartedOnceThatOneHasEnded)
{
    TempSystemRoot root;
    installAgent(root);
    installPlugin(root, OPERATION_LOG_R);
    const std::string log = root.path(kAgentLog);

    CYNX2OperationLogAction::getCYNX2OperationLogAction()->start();
    const pid_t first = CYNX2OperationLogAction::loggerPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitUntil([&] { return fileHas(log, "[OperationLogR] x86_64 Launched."); }));

    std::unique_ptr<CYNX2OpeRObservTimer> watchdog(CYNX2OpeRObservTimer::newCYNX2OpeRObservTimer(5, 5));
    EXPECT_EQ(watchdog->fireTask(0), 0);
    EXPECT_FALSE(fileHas(log, "is not running")) << "a running logger is left alone";

    // Another process under the logger's name, not started by the daemon,
    // must not stand in for the one that ended.
    const pid_t impostor = fork();
    if (impostor == 0) {
        execl(OPERATION_LOG_R, "VelmoMacOperationLogR64", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !CYNX2ChildProcessX::isRunning(first); }));
    EXPECT_EQ(watchdog->fireTask(0), 0);
    EXPECT_TRUE(fileHas(log, "[Agent] VelmoMacOperationLogR64 is not running ."));
    EXPECT_TRUE(fileHas(log, "[OperationLogR] x86_64 Launched.", 2));
    const pid_t second = CYNX2OperationLogAction::loggerPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(CYNX2ChildProcessX::isRunning(second));

    kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
    CYNX2ChildProcessX::terminateAll(5000);
    EXPECT_FALSE(CYNX2ChildProcessX::isRunning(second));
}

TEST(CYNX2OpeRObservTimer, MissingLoggerIsReportedAtEveryCheck)
{
    TempSystemRoot root;
    installAgent(root);
    const std::string log = root.path(kAgentLog);
    std::unique_ptr<CYNX2OpeRObservTimer> watchdog(CYNX2OpeRObservTimer::newCYNX2OpeRObservTimer(5, 5));
    for (int i = 0; i < 2; ++i)
        watchdog->fireTask(0);
    EXPECT_TRUE(fileHas(log, "[Agent] VelmoMacOperationLogR64 is not running .", 2));
    EXPECT_TRUE(fileHas(log, "[OperationLogR] x86_64 Can NOT launched.", 2));
    EXPECT_TRUE(CYNX2ChildProcessX::recordedChildren().empty());
}
