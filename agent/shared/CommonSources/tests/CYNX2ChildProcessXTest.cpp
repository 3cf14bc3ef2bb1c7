/*
 * Starts real programs with the two launch calls and judges the result from outside: by process
 * state, by the recorded list and by what a child wrote. launchAsChild() records its child and
 * launchAsChildWithNoCare() does not, which decides whether terminateAll() kills it. A child
 * launched without care must therefore be ended by the test itself.
 */
#include "CYNX2ChildProcessX.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Waits (bounded) until `pid` is no longer a live child of ours.
bool waitEnded(pid_t pid)
{
    // 1000 polls, 5 ms apart, give a child at least five seconds to end.
    for (int i = 0; i < 1000; ++i) {
        if (!CYNX2ChildProcessX::isRunning(pid))
            return true;
        usleep(5000);
    }
    return false;
}

} // namespace

TEST(CYNX2ChildProcessX, RecordsPluginsAndTerminatesOnlyThem)
{
    // Thirty seconds outlast the test, so a child found ended was killed and did not simply
    // finish.
    const pid_t plugin = CYNX2ChildProcessX::launchAsChild("/bin/", "sleep", {"30"});
    const pid_t tool = CYNX2ChildProcessX::launchAsChildWithNoCare("/bin/", "sleep", {"30"});
    ASSERT_GT(plugin, 0);
    ASSERT_GT(tool, 0);
    EXPECT_EQ(CYNX2ChildProcessX::recordedChildren(), std::vector<pid_t>{plugin});
    EXPECT_TRUE(CYNX2ChildProcessX::isRunning(plugin));

    CYNX2ChildProcessX::terminateAll(5000);
    EXPECT_TRUE(CYNX2ChildProcessX::recordedChildren().empty());
    EXPECT_FALSE(CYNX2ChildProcessX::isRunning(plugin)) << "killed and reaped";
    EXPECT_TRUE(CYNX2ChildProcessX::isRunning(tool)) << "a tool started with no care is left alone";
    kill(tool, SIGKILL);
    EXPECT_TRUE(waitEnded(tool));
}

TEST(CYNX2ChildProcessX, EndedChildIsReapedSoItsIdIsNeverKilledLater)
{
    const pid_t done = CYNX2ChildProcessX::launchAsChild("/bin/", "true");
    ASSERT_GT(done, 0);
    ASSERT_TRUE(waitEnded(done));
    EXPECT_TRUE(CYNX2ChildProcessX::recordedChildren().empty());
    // A child left as a zombie would give its id here; -1 means that its status was collected
    // before.
    EXPECT_EQ(waitpid(done, nullptr, WNOHANG), -1) << "already reaped";
    CYNX2ChildProcessX::terminateAll(1000); // nothing to kill
    EXPECT_TRUE(CYNX2ChildProcessX::recordedChildren().empty());
}

TEST(CYNX2ChildProcessX, MissingProgramIsReportedAndNotRecorded)
{
    TempSystemRoot root;
    root.write("/plugin/not-executable", "#!/bin/sh\n");
    EXPECT_EQ(CYNX2ChildProcessX::launchAsChild(root.path("/plugin/"), "VelmoMacOperationLogR64"), -1);
    EXPECT_EQ(CYNX2ChildProcessX::launchAsChild(root.path("/plugin/"), "not-executable"), -1);
    EXPECT_TRUE(CYNX2ChildProcessX::recordedChildren().empty());
}

TEST(CYNX2ChildProcessX, ArgumentsArriveVerbatimAndOutputGoesNowhere)
{
    TempSystemRoot root;
    // After the script come $0 (sh), $1 (the output file) and $2 (the text to keep whole). $$
    // stays the shell's own id inside $(...), so readlink sees the shell's real output and not the
    // pipe of the substitution.
    const std::string out = root.path("/out");
    // Shell words in an argument stay one argument: nothing runs them.
    const pid_t pid = CYNX2ChildProcessX::launchAsChildWithNoCare(
        "/bin/", "sh", {"-c", "t=$(readlink /proc/$$/fd/1); printf '%s\\n%s' \"$t\" \"$2\" > \"$1\"", "sh", out,
                        "a b; touch " + root.path("/pwned")});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitEnded(pid));
    EXPECT_EQ(TempSystemRoot::read(out), "/dev/null\na b; touch " + root.path("/pwned"));
    struct stat st {};
    EXPECT_NE(stat(root.path("/pwned").c_str(), &st), 0);
}
