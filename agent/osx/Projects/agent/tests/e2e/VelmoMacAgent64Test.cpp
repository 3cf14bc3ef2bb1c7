// The daemon as launchd runs it: its own process (group) as root under a
// fresh system root, with the fake plug-ins in its plug-in directory.
#include "../DaemonFixture.h"
#include "DaemonProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace daemon_fixture;

namespace {

// The running root-side loggers started from the root's plug-in folder.
std::vector<pid_t> loggerPids(const TempSystemRoot &root)
{
    const std::string program = root.path(std::string(kPluginDir) + "VelmoMacOperationLogR64");
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error).string() == program)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

// The daemon notes a launch as soon as it has spawned the logger; the logger
// takes SIGTERM as "save, then end" only once its main thread blocks it.
bool blocksTermination(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

class Daemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pinLocalTimeOfDay();
        if (geteuid() != 0)
            GTEST_SKIP() << "The daemon runs as root: run this end-to-end test as root (CI does).";
        installAgent(root);
        installPlugin(root, OPERATION_LOG_R);
        installPlugin(root, ASSET_COLLECTOR);
        installPlugin(root, KAVDEL_PROGRAM);
    }
    void TearDown() override
    {
        stopDaemonProcess(pid);
    }
    void start() { pid = startDaemonProcess(root.path("/daemon.stderr")); }
    std::string log() const { return root.path(kAgentLog); }

    TempSystemRoot root;
    pid_t pid = -1;
};

TEST_F(Daemon, FollowsTheConsoleUserKeepsTheLoggerAliveAndStopsOnTerminate)
{
    // Log-on and file records, none saved before the signal by the timer or
    // the count.
    root.write(std::string(kConfDir) + "setting.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><general_update_interval>3600</general_update_interval>"
               "<general_sending_interval>3600</general_sending_interval><general_get_asset_flg>1</general_get_asset_flg>"
               "<general_get_operation_flg>1</general_get_operation_flg><operation_file>1</operation_file>"
               "<operation_system>1</operation_system>"
               "<device_flg>0</device_flg><device_cd_dvd>0</device_cd_dvd><device_other>0</device_other></ynx2>\n");
    root.write(std::string(kConfDir) + "data.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><sendAsset>1</sendAsset>"
               "<sendOprLog>0</sendOprLog><operationLogSaveTimer>3600</operationLogSaveTimer>"
               "<operationLogSaveCount>1000</operationLogSaveCount>"
               "</ynx2>\n");
    start();
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR] x86_64 Launched."); }))
        << TempSystemRoot::read(log());
    ASSERT_TRUE(waitUntil([&] { return loggerPids(root).size() == 1; }));
    EXPECT_TRUE(fileHas(log(), "[Agent] Begin x86_64."));

    logIn(root, 4242, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Login alice."); })) << TempSystemRoot::read(log());
    EXPECT_TRUE(fileHas(log(), "[Agent] Server is https://manager.example:8443/velmomacserver/."));

    const pid_t first = loggerPids(root).at(0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] {
        const auto pids = loggerPids(root);
        return pids.size() == 1 && pids[0] != first;
    }, std::chrono::seconds(12))) << TempSystemRoot::read(log());
    EXPECT_TRUE(fileHas(log(), "[Agent] VelmoMacOperationLogR64 is not running ."));
    // The new logger's pid shows before the logger has written its first line.
    EXPECT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR] x86_64 Launched.", 2); }))
        << TempSystemRoot::read(log());
    const pid_t second = loggerPids(root).at(0);
    EXPECT_TRUE(alive(second));
    ASSERT_TRUE(waitUntil([&] { return blocksTermination(second); }));

    // A wake from sleep: noted by the handler, handled on the agent's thread.
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    const std::string sender = "signal sender pid=" + std::to_string(getpid()) + ", name=agent-daemon-e2e-tests.";
    ASSERT_TRUE(waitUntil([&] { return fileHas(root.path("/daemon.stderr"), sender); }))
        << TempSystemRoot::read(root.path("/daemon.stderr"));

    logOut(root);
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Logout alice."); })) << TempSystemRoot::read(log());
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(root.path("/tmp/.VelmoMacLoginUser.xml")); }))
        << "the hand-off file of a user who left never blocks the next one";

    // Back in: the logger's new session records files that it has not saved
    // when the signal comes.
    logIn(root, 4242, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Login alice.", 2); })) << TempSystemRoot::read(log());
    bool watching = false;
    for (int i = 0; i < 50 && !watching; ++i) {
        const std::string probe = root.write("/Users/alice/probe" + std::to_string(i), "");
        watching = waitUntil([&] { return fileHas(log(), "[OperationLogR][FileOpe CREATEsrc:" + probe); },
                             std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(watching) << TempSystemRoot::read(log());
    std::vector<std::string> written;
    for (int i = 0; i < 5; ++i) {
        written.push_back(root.write("/Users/alice/before-the-signal-" + std::to_string(i), ""));
        ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR][FileOpe CREATEsrc:" + written.back()); }))
            << TempSystemRoot::read(log());
    }
    const std::string spool = root.path("/var/spool/VelmoMacAgent");
    auto savedDocuments = [&] {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(spool))
            if (entry.path().filename().string().rfind("operation", 0) == 0)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> savedBefore = savedDocuments();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(25)));
    pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(alive(second)) << "the logger ended with the daemon";
    EXPECT_TRUE(fileHas(log(), "[OperationLogR] Terminate: saving first."))
        << "asked to end first, the logger saved what it held\n" << TempSystemRoot::read(log());

    // What it held is in the one document saved at the signal: every file,
    // each once and in the order written. (Whether the log-on lands in it
    // depends on whether the logger saw the logout before the new login.)
    std::vector<std::string> savedNow;
    for (const std::string &name : savedDocuments())
        if (std::find(savedBefore.begin(), savedBefore.end(), name) == savedBefore.end())
            savedNow.push_back(name);
    ASSERT_EQ(savedNow.size(), 1u) << TempSystemRoot::read(log());
    const std::string document = TempSystemRoot::read(spool + "/" + savedNow[0]);
    size_t at = 0;
    for (const std::string &path : written) {
        const std::string source = "<source_path>" + path + "</source_path>";
        const size_t found = document.find(source);
        ASSERT_NE(found, std::string::npos) << path << "\n" << document;
        EXPECT_GE(found, at) << path << " in order\n" << document;
        EXPECT_EQ(document.find(source, found + 1), std::string::npos) << path << " once";
        at = found;
    }
}

// An administrator saved an empty environment.conf: the daemon says which
// file and what is wrong, once, in its log and on standard error, and runs
// on without a server; the file stays as it is.
TEST_F(Daemon, AnEmptyServerFileIsSaidOnceAndTheDaemonRunsWithoutAServer)
{
    const std::string environment = root.write(std::string(kConfDir) + "environment.conf", "");
    start();
    const std::string line = environment + " is empty; the agent runs without a server.";
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Settings] " + line); })) << TempSystemRoot::read(log());
    logIn(root, kAlice, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Login alice."); })) << TempSystemRoot::read(log());
    EXPECT_TRUE(fileHas(log(), "[Agent] Server is https://:0/velmomacserver/."));
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(fileHas(log(), "[Settings] " + line, 2)) << "said once\n" << TempSystemRoot::read(log());
    EXPECT_TRUE(fileHas(root.path("/daemon.stderr"), line)) << TempSystemRoot::read(root.path("/daemon.stderr"));
    EXPECT_EQ(TempSystemRoot::read(environment), "") << "the administrator's file is never rewritten";
}

TEST_F(Daemon, AFileThatCannotIdentifyTheComputerEndsTheStartWithItsReason)
{
    const std::string system = root.write(std::string(kConfDir) + "system.conf", "<ynx2_system><computer_id>C-1");
    start();
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << TempSystemRoot::read(log());
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const std::string said = TempSystemRoot::read(root.path("/daemon.stderr"));
    EXPECT_NE(said.find(system + " is not a whole XML document"), std::string::npos) << said;
    EXPECT_NE(said.find("[Agent] Can not launch."), std::string::npos) << said;
    EXPECT_TRUE(fileHas(log(), "[Settings] " + system + " is not a whole XML document")) << TempSystemRoot::read(log());
}

// Another local user left a hand-off file first in the sticky folder: the
// daemon removes it, the console user's logger can then put hers there, and
// her login is recorded.
TEST_F(Daemon, ASquattedHandOffFileIsRemovedAndTheConsoleUsersLoginFollows)
{
    const std::string tmp = root.path("/tmp");
    ASSERT_EQ(chmod(root.root().c_str(), 0755), 0); // she reaches the folder
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    const std::string handOff = root.write("/tmp/.VelmoMacLoginUser.xml", std::string("name:mallory\ndir:/home/mallory") + '\0');
    ASSERT_EQ(chown(handOff.c_str(), 5555, 5555), 0);
    const std::string console = root.write("/dev/console", "");
    ASSERT_EQ(chown(console.c_str(), kAlice, kAlice), 0);
    start();
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] " + handOff + " belonged to uid 5555"); }))
        << TempSystemRoot::read(log());

    // Her logger's write, as she makes it: a whole file renamed into place.
    const std::string staged = root.write("/tmp/.VelmoMacLoginUser.xml.alice",
                                          "name:alice\ndir:" + root.path("/Users/alice") + std::string(1, '\0'));
    ASSERT_EQ(chown(staged.c_str(), kAlice, kAlice), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        if (setgid(kAlice) != 0 || setuid(kAlice) != 0)
            _exit(2);
        _exit(rename(staged.c_str(), handOff.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the console user's write lands";
    EXPECT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Login alice."); })) << TempSystemRoot::read(log());
    EXPECT_TRUE(fileHas(root.path("/daemon.stderr"), "belonged to uid 5555"));
}

TEST_F(Daemon, ADaemonKilledOutrightLeavesNoSecondLoggerToTheNext)
{
    start();
    ASSERT_TRUE(waitUntil([&] { return loggerPids(root).size() == 1; })) << TempSystemRoot::read(log());
    const pid_t left = loggerPids(root).at(0);
    const pid_t killed = pid;
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    waitpid(killed, nullptr, 0);
    pid = -1;
    ASSERT_TRUE(alive(left)) << "the kernel does not end a killed daemon's logger";

    start();
    EXPECT_TRUE(waitUntil([&] {
        const auto pids = loggerPids(root);
        return pids.size() == 1 && pids[0] != left;
    }, std::chrono::seconds(15))) << TempSystemRoot::read(log());
    EXPECT_TRUE(fileHas(log(), "[Agent] Ended the VelmoMacOperationLogR64 (pid " + std::to_string(left) +
                                   ") an earlier daemon left running."))
        << TempSystemRoot::read(log());
    kill(-killed, SIGKILL); // the first daemon's group, had its logger stayed
}

TEST_F(Daemon, RefusesToStartWithoutItsEnvironmentFile)
{
    std::filesystem::remove(root.path(std::string(kConfDir) + "environment.conf"));
    start();
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_TRUE(fileHas(log(), "[Agent] Can not launch."));
}

TEST_F(Daemon, AtALoginMakesTheUsersAgentFolderAndLoadsAndStartsTheUserSideLogger)
{
    // The fixture's account database names alice with this home.
    const std::string home = root.path("/Users/alice");
    std::filesystem::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), 4242, 4242), 0);
    const std::string plist = root.write("/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU64.plist", "");
    const std::string calls = root.path("/launchctl.calls");
    const std::string tool = root.write("/bin/launchctl", "#!/bin/sh\necho \"$*\" >>'" + calls + "'\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    start();
    logIn(root, 4242, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(calls, "start com.velmo.VelmoMac.plugin.OperationLogU"); }))
        << TempSystemRoot::read(log());
    EXPECT_EQ(TempSystemRoot::read(calls), "load " + plist + "\nstart com.velmo.VelmoMac.plugin.OperationLogU\n");
    struct stat info{};
    ASSERT_EQ(lstat((home + "/.VelmoMacAgent").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 4242u);
}

TEST_F(Daemon, NoticesAUserAlreadyAtTheConsoleWhenItStarts)
{
    logIn(root, 4242, "alice", "/Users/alice");
    start();
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Login alice."); })) << TempSystemRoot::read(log());
}

} // namespace
