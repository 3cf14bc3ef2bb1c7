// The application logger on the machine's real process table: an
// application bundle made of a copy of /bin/sleep, run twice.
#include "../UserLoggerTestSupport.h"
#include "CYNX2ApplicationLogX.h"
#include "CYNX2EventLoop.h"
#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <algorithm>
#include <sstream>

extern char **environ;

using namespace oplog_test;

namespace {

pid_t spawnProgram(const std::string &program, const char *seconds)
{
    pid_t pid = -1;
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(seconds), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

class RealApplications : public PublishedDocument
{
protected:
    void SetUp() override
    {
        PublishedDocument::SetUp();
        bundle = root.path("/Applications/Editor.app");
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        editor = bundle + "/Contents/MacOS/Editor";
        std::filesystem::copy_file("/bin/sleep", editor);
        std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
        plain = root.path("/sleep");
        std::filesystem::copy_file("/bin/sleep", plain);
        std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
    }
    void TearDown() override
    {
        for (pid_t pid : started)
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        PublishedDocument::TearDown();
    }
    // The logger's records of programs under this test's own root: the
    // process table is the machine's, where other tests run applications
    // of their own at the same time.
    std::vector<std::string> ownRecords()
    {
        std::vector<std::string> own;
        for (const std::string &line : recordsOf(maker, "ynx2_operation_applications"))
            if (line.find("|app_path=" + root.root() + "/") != std::string::npos)
                own.push_back(line);
        return own;
    }
    // Steps the logger until `count` of its own records exist or 10 s passed.
    bool stepUntil(CYNX2ApplicationLogX &logger, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            logger.run(nullptr);
            loop.drain();
            for (pid_t &pid : started)
                if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
                    pid = 0; // reaped: its end is visible to the pidfd
            if (ownRecords().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the logger's own poll cycle
        }
        return false;
    }

    CYNX2EventLoop loop;
    std::string bundle, editor, plain;
    std::vector<pid_t> started;
};

TEST_F(RealApplications, TwoRunsOfABundleGiveTwoLaunchesAndTwoQuitsAndOthersNothing)
{
    started.push_back(spawnProgram(editor, "30")); // older than the logger
    CYNX2ApplicationLogX logger(loop);
    started.push_back(spawnProgram(plain, "0.3"));
    for (int run = 0; run < 2; ++run) {
        started.push_back(spawnProgram(editor, "0.5"));
        ASSERT_TRUE(stepUntil(logger, 2 * (run + 1))) << "run " << run;
    }
    kill(started[0], SIGKILL);
    waitpid(started[0], nullptr, 0);
    started[0] = 0;
    logger.run(nullptr);
    loop.drain();
    std::vector<std::string> lines = ownRecords();
    for (std::string &l : lines)
        l = l.substr(0, l.find('|')) + l.substr(l.find("|app_path"));
    const std::string run = "RUN_APP|app_path=" + bundle, quit = "QUIT_APP|app_path=" + bundle;
    EXPECT_EQ(lines, (std::vector<std::string>{run, quit, run, quit}));
}

TEST(ProcessTable, StartTimeAndExecutableNameOneProcess)
{
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    ASSERT_TRUE(CZQSystemPropertyX::getBSDProcessList(processes));
    const auto self = std::find_if(processes.begin(), processes.end(),
                                   [](const auto &p) { return p.pid == getpid(); });
    ASSERT_NE(self, processes.end());
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(self->executable, std::string(exe, static_cast<size_t>(n)));
    // Field 22 of our stat, read the plain way: after ") " come fields 3 to 52.
    std::string stat = TempSystemRoot::read("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    EXPECT_EQ(std::to_string(self->startTime), field);
    EXPECT_GT(self->startTime, 0u);
}

} // namespace
