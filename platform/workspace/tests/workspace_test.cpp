/*
 * Drives the workspace notices through the fixture socket, from send_notice on one thread to the
 * handler on the thread that runs the run loop. SetUp points QEL_SYSTEM_ROOT at a temporary
 * folder, which makes the install choose the socket. The handler notes what it saw, and on which
 * thread, in two globals and ends the run loop itself.
 */
#include <platform/runloop/run_loop.h>
#include <platform/workspace/workspace.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ws = platform::workspace;

namespace {

std::vector<int> g_seen;
std::thread::id g_seen_on;

void record(ws::session_notice n)
{
    g_seen.push_back(static_cast<int>(n));
    g_seen_on = std::this_thread::get_id();
    // The junk value is not counted here, so the third call is will_power_off and run_main can
    // return.
    if (g_seen.size() == 3)
        platform::runloop::stop_main();
}
void other(ws::session_notice) {}

struct Workspace : ::testing::Test {
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("workspace-root");
        std::filesystem::create_directories(root + "/tmp");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        // Goes before the folder is removed, since the end of the listener unlinks the socket file
        // inside it.
        ws::remove_user_session_handler();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    std::string root;
};

TEST_F(Workspace, NoticesReachTheHandlerOnTheRunLoopInOrderAndJunkIsIgnored)
{
    g_seen.clear();
    ASSERT_TRUE(ws::install_user_session_handler(record));
    const std::string path = ws::notice_socket_path(getpid());
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Installing the same handler again keeps the one registration.
    ASSERT_TRUE(ws::install_user_session_handler(record));
    struct stat again{};
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino);

    std::thread sender([] {
        ws::send_notice(getpid(), ws::session_notice::resigned_active);
        // 7 travels as the byte '7', outside '0' to '2', and is dropped before it is queued;
        // g_seen stays 0, 1, 2.
        ws::send_notice(getpid(), static_cast<ws::session_notice>(7));
        ws::send_notice(getpid(), ws::session_notice::became_active);
        ws::send_notice(getpid(), ws::session_notice::will_power_off);
    });
    platform::runloop::run_main();
    sender.join();
    EXPECT_EQ(g_seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(g_seen_on, std::this_thread::get_id());

    // Another handler replaces the registration; removing it ends listening.
    ASSERT_TRUE(ws::install_user_session_handler(other));
    ws::remove_user_session_handler();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(ws::send_notice(getpid(), ws::session_notice::resigned_active));
}

} // namespace
