// The login hand-off file between two processes: the user's side rewrites it
// while the daemon's side reads it.
#include "../TempSystemRoot.h"
#include "CYNX2Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

TEST(LoginHandOffFile, AReaderNeverSeesAPartialFileWhileTheUserRewritesIt)
{
    TempSystemRoot root;
    const std::string home = root.mkdir("/home/alice-whose-home-folder-has-a-rather-long-name");
    root.write("/etc/passwd", "alice:x:" + std::to_string(getuid()) + ":20::" + home + ":/bin/sh\n");
    root.mkdir("/tmp");
    const std::string file = root.path("/tmp/.VelmoMacLoginUser.xml");
    const std::string whole = "name:alice\ndir:" + home + std::string(1, '\0');
    CYNX2Settings::putLoginUserHome();
    ASSERT_EQ(TempSystemRoot::read(file), whole);

    char program[] = HANDOFF_WRITER;
    char times[] = "1000";
    char *argv[] = {program, times, nullptr};
    pid_t writer = -1;
    ASSERT_EQ(posix_spawn(&writer, program, nullptr, nullptr, argv, environ), 0);

    // Read as fast as possible for as long as the writer runs (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long reads = 0, torn = 0;
    std::string sample;
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
            FAIL() << "the writer did not finish";
        }
        const std::string seen = TempSystemRoot::read(file);
        ++reads;
        if (seen != whole) {
            ++torn;
            sample = seen;
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(torn, 0) << "of " << reads << " reads, for example \"" << sample << "\"";
    EXPECT_GT(reads, 100) << "the reader ran alongside the writer";
    EXPECT_EQ(TempSystemRoot::read(file), whole);
    for (const auto &entry : std::filesystem::directory_iterator(root.path("/tmp")))
        EXPECT_EQ(entry.path(), file) << "no temporary name is left behind";
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
}

// The daemon clears the file of the user who logged out while the next user's
// logger is already writing its own: that one must survive every clear.
TEST(LoginHandOffFile, ClearingForTheUserWhoLeftNeverRemovesTheNextUsersFile)
{
    TempSystemRoot root;
    const std::string home = root.mkdir("/home/bob");
    root.write("/etc/passwd", "bob:x:" + std::to_string(getuid()) + ":20::" + home + ":/bin/sh\n");
    const std::string file = root.write("/tmp/.VelmoMacLoginUser.xml",
                                        "name:alice\ndir:/home/alice" + std::string(1, '\0'));
    const std::string bobs = "name:bob\ndir:" + home + std::string(1, '\0');

    char program[] = HANDOFF_WRITER;
    char times[] = "200";
    char *argv[] = {program, times, nullptr};
    pid_t writer = -1;
    ASSERT_EQ(posix_spawn(&writer, program, nullptr, nullptr, argv, environ), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    long clears = 0, clearsAfterBob = 0, lost = 0;
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
            FAIL() << "the writer did not finish";
        }
        // Once bob's file is there, every clear for alice leaves a file of
        // bob's in place: his own put back, or a newer one he wrote meanwhile.
        const bool bobsThere = TempSystemRoot::read(file) == bobs;
        CYNX2Settings::clrLoginUserHome("alice");
        ++clears;
        if (bobsThere) {
            ++clearsAfterBob;
            if (!std::filesystem::exists(file))
                ++lost;
        }
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    CYNX2Settings::clrLoginUserHome("alice"); // once more, after bob's last write
    EXPECT_EQ(lost, 0) << "of " << clearsAfterBob << " clears after bob's file was there";
    EXPECT_GT(clearsAfterBob, 100) << "the clears ran alongside the writer (" << clears << " in all)";
    EXPECT_EQ(TempSystemRoot::read(file), bobs);
    for (const auto &entry : std::filesystem::directory_iterator(root.path("/tmp")))
        EXPECT_EQ(entry.path(), file) << "no temporary or set-aside name is left behind";

    CYNX2Settings::clrLoginUserHome("bob");
    EXPECT_FALSE(std::filesystem::exists(file));
}
