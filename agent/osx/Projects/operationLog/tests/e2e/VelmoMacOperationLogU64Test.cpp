// The per-user program as launchd starts it: its own process, an ordinary
// user (uid 4242 when the tests run as root), everything under a system root.
#include "ProgramRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace oplog_test;

TEST(ProgramU, SystemPreferencePrintsThreeLinesAndExits)
{
    ProgramRoot root;
    root.start({"system_preference"});
    const int status = root.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempSystemRoot::read(root.path("/stdout")),
              "screen capture system_preference start\ncall CGWindowListCreateImage()\nreturn\n");
    EXPECT_FALSE(std::filesystem::exists(root.agentDir()));
}

TEST(ProgramU, StartsLoggingWritesTheHandOffAndSurvivesAFirstSIGINT)
{
    ProgramRoot root;
    root.start({"other", "arguments"}); // any other command line is the normal run
    const std::string handOff = root.path("/tmp/.VelmoMacLoginUser.xml");
    ASSERT_TRUE(ProgramRoot::eventually([&] { return std::filesystem::exists(handOff); }));
    EXPECT_EQ(TempSystemRoot::read(handOff), "name:alice\ndir:" + root.home() + std::string(1, '\0'));
    struct stat info{};
    ASSERT_EQ(stat(root.agentDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, root.uid);
    ASSERT_TRUE(ProgramRoot::eventually([&] { return root.agentLog().find("CollectSystemOperationLog") != std::string::npos; }));
    EXPECT_NE(root.agentLog().find("login User alice, Home Dir = " + root.home()), std::string::npos);

    kill(root.pid, SIGINT);
    ASSERT_TRUE(ProgramRoot::eventually([&] {
        return root.agentLog().find("[SignalHandler] ########### Receive signal (2), from (pid=" +
                                    std::to_string(getpid()) + ",pname=") != std::string::npos;
    }));
    EXPECT_EQ(root.wait(std::chrono::milliseconds(300)), -1); // still running
    kill(root.pid, SIGINT);
    const int status = root.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(ProgramU, SIGTERMSavesTheRecordsNotYetWritten)
{
    ProgramRoot root;
    root.start();
    ASSERT_TRUE(ProgramRoot::eventually([&] { return root.agentLog().find("CollectSystemOperationLog") != std::string::npos; }));
    // A mount in the table the program watches gives a record. The
    // program's first look at the table is its baseline (what is mounted
    // then is no news), and on a loaded machine it may come after this
    // write: each try is another mount (a new mount id) until one is news.
    bool reported = false;
    for (int id = 40; id < 50 && !reported; ++id) {
        root.write("/proc/self/mountinfo", "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + std::to_string(id) +
                                               " 21 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n");
        reported = ProgramRoot::eventually(
            [&] { return root.agentLog().find("[OperationLogU] Mount ") != std::string::npos; });
    }
    ASSERT_TRUE(reported);
    EXPECT_TRUE(filesIn(root.agentDir(), "operation").empty());
    kill(root.pid, SIGTERM);
    const int status = root.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const auto files = filesIn(root.agentDir(), "operation");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(TempSystemRoot::read(root.agentDir() + "/" + files[0]).find("<command>MOUNT_DEV</command>"),
              std::string::npos);
    EXPECT_NE(root.agentLog().find("OperationLogU Terminat Start !!"), std::string::npos);
}

TEST(ProgramU, WaitsWhileLoggingIsOffAndDeviceControlForbidsNothing)
{
    ProgramRoot root;
    root.setSetting("general_get_operation_flg", "0");
    root.setSetting("device_cd_dvd", "1");
    root.start();
    ASSERT_TRUE(ProgramRoot::eventually([&] { return root.agentLog().find("[OperationLogU] Wait logging ON...") != std::string::npos; }));
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/.VelmoMacLoginUser.xml")));
    // A prohibition alone is enough to start.
    root.setSetting("device_cd_dvd", "2");
    EXPECT_TRUE(ProgramRoot::eventually([&] { return std::filesystem::exists(root.path("/tmp/.VelmoMacLoginUser.xml")); }));
}
