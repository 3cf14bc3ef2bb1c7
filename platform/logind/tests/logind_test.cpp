// The login manager's calls against tools/fake_logind on a private bus:
// power assertions as inhibitor locks, session locks and their state.
#include <platform/logind/logind.h>
#include <platform/logind/testing/private_logind.h>
#include <platform/power/power_assertions.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::logind::testing::private_logind;

class Logind : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus.start())
            GTEST_SKIP() << bus.error();
        ASSERT_TRUE(platform::logind::bus_in_use());
    }
    const std::string uid = std::to_string(::getuid());
    private_logind bus{FAKE_LOGIND};
};

TEST_F(Logind, AnAssertionHoldsASleepInhibitorUntilItIsReleased)
{
    platform::power::set_assertion_owner("QelOndurix");
    uint32_t id = 0;
    ASSERT_EQ(platform::power::create_assertion("NoIdleSleepAssertion", 255, "prevent sleep", id), 0);
    std::string line;
    ASSERT_TRUE(bus.wait_for("inhibit ", 5000, &line));
    EXPECT_EQ(line, "inhibit 1 sleep:idle QelOndurix prevent sleep block");
    // Held: the stand-in sees no close while the assertion lives.
    ASSERT_TRUE(bus.command("wake"));
    EXPECT_FALSE(bus.wait_for("released", 0));
    EXPECT_EQ(platform::power::release_assertion(id), 0);
    EXPECT_TRUE(bus.wait_for("released 1"));
}

TEST_F(Logind, AHolderThatIsKilledReleasesItsInhibitor)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t id = 0;
        const char held = platform::power::create_assertion("NoIdleSleepAssertion", 255, "prevent sleep", id) == 0;
        (void)!::write(ready[1], &held, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 1);
    EXPECT_TRUE(bus.wait_for("inhibit 1 "));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(bus.wait_for("released 1"));
}

TEST_F(Logind, WithoutALoginManagerAnAssertionIsRefused)
{
    bus.stop_logind();
    uint32_t id = 0;
    const size_t before = platform::power::recorded_assertion_calls().size();
    EXPECT_NE(platform::power::create_assertion("NoIdleSleepAssertion", 255, "prevent sleep", id), 0);
    const auto calls = platform::power::recorded_assertion_calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), "create NoIdleSleepAssertion 255 prevent sleep refused");
}

TEST(LogindNoBus, ABusThatIsGoneRefusesEveryCall)
{
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    std::string why;
    EXPECT_LT(platform::logind::inhibit("sleep:idle", "t", "t", "block", why), 0);
    EXPECT_NE(why.find("no system bus"), std::string::npos) << why;
    const platform::logind::result r = platform::logind::lock_session_of(::getuid());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("no system bus"), std::string::npos) << r.error;
    EXPECT_EQ(platform::logind::session_lock_state(::getuid()), platform::logind::lock_state::unknown);
    EXPECT_EQ(platform::logind::seat_lock_state(), platform::logind::lock_state::unknown);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(LogindNoBus, UnderASystemRootWithoutABusTheLoginManagerIsNotAsked)
{
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(std::getenv("QEL_SYSTEM_ROOT"), nullptr);
    EXPECT_FALSE(platform::logind::bus_in_use());
    const platform::logind::result r = platform::logind::lock_session_of(::getuid());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "no system bus under this system root");
}

TEST_F(Logind, LockSessionLocksTheUsersSession)
{
    ASSERT_TRUE(bus.command("session c1 " + uid));
    EXPECT_EQ(platform::logind::session_lock_state(::getuid()), platform::logind::lock_state::unlocked);
    const platform::logind::result r = platform::logind::lock_session_of(::getuid());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(bus.wait_for("lock c1"));
    EXPECT_EQ(platform::logind::session_lock_state(::getuid()), platform::logind::lock_state::locked);
}

TEST_F(Logind, TheSeatsActiveSessionOfTheUserIsTheOneLocked)
{
    // c1 is another user's; c2 the user's, then c3 the user's and active.
    ASSERT_TRUE(bus.command("session c1 " + std::to_string(::getuid() + 1)));
    ASSERT_TRUE(bus.command("session c2 " + uid));
    ASSERT_TRUE(bus.command("session c3 " + uid));
    ASSERT_TRUE(platform::logind::lock_session_of(::getuid()).ok);
    EXPECT_TRUE(bus.wait_for("lock c3"));
    // The seat shows another user: the user's first session is the one.
    ASSERT_TRUE(bus.command("session c4 " + std::to_string(::getuid() + 1)));
    ASSERT_TRUE(platform::logind::lock_session_of(::getuid()).ok);
    EXPECT_TRUE(bus.wait_for("lock c2"));
}

// What the seat shows, step by step: only a greeter or lock screen that the
// login manager made active counts as locked; the session's own hint, which
// its owner can set, never does.
TEST_F(Logind, OnlyTheLoginManagersGreeterOnTheSeatIsALockedScreen)
{
    using platform::logind::lock_state;
    const std::vector<std::pair<std::string, lock_state>> script = {
        {"session c1 " + uid, lock_state::unlocked},
        {"locked c1 1", lock_state::unlocked},
        {"greeter g1 120", lock_state::unlocked},
        {"activate g1", lock_state::locked},
        {"activate c1", lock_state::unlocked},
        {"gone c1", lock_state::unlocked},
    };
    for (const auto &[command, seat] : script) {
        ASSERT_TRUE(bus.command(command)) << command;
        EXPECT_EQ(platform::logind::seat_lock_state(), seat) << command;
    }
}

TEST_F(Logind, ALockThatShowsTheGreeterLocksTheSeat)
{
    ASSERT_TRUE(bus.command("session c1 " + uid));
    ASSERT_TRUE(bus.command("greeter g1 120"));
    ASSERT_TRUE(bus.command("lock-switches-to g1"));
    ASSERT_TRUE(platform::logind::lock_session_of(::getuid()).ok);
    EXPECT_TRUE(bus.wait_for("lock c1"));
    EXPECT_EQ(platform::logind::seat_lock_state(), platform::logind::lock_state::locked);
}

struct failed_lock {
    const char *name;
    std::vector<std::string> commands;
    const char *error; // part of the reason
};

TEST(LogindLock, AFailedLockIsReportedWithItsReason)
{
    const std::string uid = std::to_string(::getuid());
    const failed_lock cases[] = {
        {"refused", {"session c1 " + uid, "refuse-lock 1"}, "AccessDenied"},
        {"no session of the user", {"session c1 " + std::to_string(::getuid() + 1)}, "no session of uid"},
        {"session gone", {"session c1 " + uid, "gone c1"}, "no session of uid"},
    };
    for (const failed_lock &c : cases) {
        private_logind own(FAKE_LOGIND);
        if (!own.start())
            GTEST_SKIP() << own.error();
        for (const std::string &command : c.commands)
            ASSERT_TRUE(own.command(command)) << c.name;
        const platform::logind::result r = platform::logind::lock_session_of(::getuid());
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
        // The stand-in answers commands in order: once it has answered one
        // more, whatever the lock made it print has been read.
        ASSERT_TRUE(own.command("refuse-lock 1")) << c.name;
        EXPECT_FALSE(own.wait_for("lock c1", 0)) << c.name;
    }
}

} // namespace
