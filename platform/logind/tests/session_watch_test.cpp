// The watch of seat0's active session and of the power-off notice, against
// tools/fake_logind on a private bus.
#include <platform/logind/session_watch.h>
#include <platform/logind/testing/private_logind.h>

#include <mirn-rpt/core/system_root.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using platform::logind::session_watch;
using platform::logind::testing::private_logind;

// What the watch reported, in order: "console 1", "console 0", "power-off",
// and the thread each came on.
struct recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;

    session_watch::callbacks calls()
    {
        return {[this](bool at) { add(at ? "console 1" : "console 0"); }, [this] { add("power-off"); }};
    }
    void add(const std::string &what)
    {
        std::lock_guard lock(mutex);
        seen.push_back(what);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    bool wait_for_count(size_t n)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
};

class SessionWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.start())
            GTEST_SKIP() << bus.error();
        ASSERT_TRUE(bus.command("session c1 " + uid));
    }
    const std::string uid = std::to_string(::getuid());
    private_logind bus{FAKE_LOGIND};
};

TEST_F(SessionWatch, SwitchesAwayAndBackAndPowerOffAreReportedOnceEach)
{
    recorder r;
    session_watch watch(::getuid(), r.calls());
    ASSERT_TRUE(watch.watching());
    EXPECT_TRUE(watch.at_console_at_start());
    // Each step: a command to the stand-in and what the watch reports; a
    // step that leaves the state as it was reports nothing, which the next
    // report's place in the list shows.
    const struct {
        std::string command;
        const char *reported; // nullptr: nothing
    } steps[] = {
        {"session c2 4242", "console 0"},         // another user switched to
        {"activate c1", "console 1"},             // and back
        {"session g1 " + uid + " greeter", "console 0"},     // the display manager's greeter
        {"activate c1", "console 1"},
        {"session l1 " + uid + " lock-screen", "console 0"}, // a lock screen of its own
        {"gone l1", nullptr},                     // the seat has no session: still away
        {"activate c1", "console 1"},
        {"locked c1 1", nullptr},                 // locked in place: still this session
        {"wake", nullptr},
        {"shutdown", "power-off"},
    };
    std::vector<std::string> expected;
    for (const auto &s : steps) {
        ASSERT_TRUE(bus.command(s.command)) << s.command;
        if (!s.reported)
            continue;
        expected.push_back(s.reported);
        ASSERT_TRUE(r.wait_for_count(expected.size())) << s.command;
        EXPECT_EQ(r.taken(), expected) << s.command;
    }
    for (const std::thread::id &t : r.threads)
        EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(SessionWatch, AWatchStartedAwayFromTheConsoleReportsTheReturn)
{
    ASSERT_TRUE(bus.command("session c2 4242"));
    recorder r;
    session_watch watch(::getuid(), r.calls());
    ASSERT_TRUE(watch.watching());
    EXPECT_FALSE(watch.at_console_at_start());
    ASSERT_TRUE(bus.command("activate c1"));
    ASSERT_TRUE(r.wait_for_count(1));
    EXPECT_EQ(r.taken(), std::vector<std::string>{"console 1"});
}

TEST_F(SessionWatch, WithoutALoginManagerNobodyIsAtTheConsoleAndNothingBreaks)
{
    bus.stop_logind();
    recorder r;
    {
        session_watch watch(::getuid(), r.calls());
        EXPECT_TRUE(watch.watching());
        EXPECT_FALSE(watch.at_console_at_start());
    }
    EXPECT_TRUE(r.taken().empty());
}

TEST_F(SessionWatch, UnderASystemRootWithoutATestBusNothingIsWatched)
{
    const char *old_root = std::getenv("QEL_SYSTEM_ROOT");
    const std::string saved_root = old_root ? old_root : "";
    const std::string address = bus.address();
    ::setenv("QEL_SYSTEM_ROOT", "/nonexistent-watch-root", 1);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    recorder r;
    {
        session_watch watch(::getuid(), r.calls());
        EXPECT_FALSE(watch.watching());
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    if (saved_root.empty())
        ::unsetenv("QEL_SYSTEM_ROOT");
    else
        ::setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
    EXPECT_TRUE(r.taken().empty());
}

} // namespace
