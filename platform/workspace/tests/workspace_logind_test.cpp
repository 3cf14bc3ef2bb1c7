// The workspace notices on a machine without a system root: from the login
// manager (tools/fake_logind on a private bus) to the handler, on the
// thread that runs the main queue.
#include <platform/dispatch/main_queue.h>
#include <platform/logind/testing/private_logind.h>
#include <platform/workspace/workspace.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ws = platform::workspace;

namespace {

std::vector<int> g_seen;
std::thread::id g_seen_on;

void record(ws::session_notice n)
{
    g_seen.push_back(static_cast<int>(n));
    g_seen_on = std::this_thread::get_id();
}

class WorkspaceLogind : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *r = std::getenv("QEL_SYSTEM_ROOT");
        saved_root = r ? r : "";
        if (!bus.start())
            GTEST_SKIP() << bus.error();
        ASSERT_TRUE(bus.command("session c1 " + std::to_string(::getuid())));
        ::unsetenv("QEL_SYSTEM_ROOT");
        g_seen.clear();
    }
    void TearDown() override
    {
        ws::remove_user_session_handler();
        if (!saved_root.empty())
            ::setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
    }
    // Runs the main queue until `n` notices have come or 10 s have passed.
    static bool notices(size_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_seen.size() < n && std::chrono::steady_clock::now() < deadline)
            platform::dispatch::main_queue::get().run_once(20);
        return g_seen.size() >= n;
    }
    std::string saved_root;
    platform::logind::testing::private_logind bus{FAKE_LOGIND};
};

TEST_F(WorkspaceLogind, SeatSwitchesAndPowerOffReachTheHandlerOnTheMainQueue)
{
    ASSERT_TRUE(ws::install_user_session_handler(record));
    // No fixture socket on this road.
    EXPECT_FALSE(std::filesystem::exists(ws::notice_socket_path(::getpid())));
    const struct {
        const char *command;
        int notice;
    } steps[] = {
        {"session c2 4242", 0}, // another user: resigned active
        {"activate c1", 1},     // back: became active
        {"shutdown", 2},        // will power off
    };
    std::vector<int> expected;
    for (const auto &s : steps) {
        ASSERT_TRUE(bus.command(s.command)) << s.command;
        expected.push_back(s.notice);
        ASSERT_TRUE(notices(expected.size())) << s.command;
        EXPECT_EQ(g_seen, expected) << s.command;
    }
    EXPECT_EQ(g_seen_on, std::this_thread::get_id());
}

} // namespace
