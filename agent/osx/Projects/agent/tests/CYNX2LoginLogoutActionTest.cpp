#include "CYNX2ActionRegistry.h"
#include "CYNX2LoginLogoutAction.h"
#include "CZQStartEndThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex sEventsLock;
std::vector<std::string> sEvents;

void note(const std::string &event)
{
    std::lock_guard<std::mutex> guard(sEventsLock);
    sEvents.push_back(event);
}

std::vector<std::string> takeEvents()
{
    std::lock_guard<std::mutex> guard(sEventsLock);
    std::vector<std::string> out;
    out.swap(sEvents);
    return out;
}

std::atomic<int> sLiveRunners{0};

class Idle : public CZQRunner
{
public:
    Idle() { ++sLiveRunners; }
    ~Idle() override { --sLiveRunners; }
    int run(void *) override { return 0; }
};

// Every ended action's thread finishes its pause and goes; the test waits for
// that so that no thread outlives the process's static objects.
bool threadsGone(int keep)
{
    for (int i = 0; i < 500; ++i) {
        if (sLiveRunners <= keep)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A stand-in timer action that records its starts and ends.
class FakeAction : public CZQStartEndThread
{
public:
    explicit FakeAction(std::string name) : mName(std::move(name)) {}
    void start() override
    {
        if (isStarted()) {
            ++doubleStarts; // started again while running
            CZQStartEndThread::end(); // as the real actions do: the old thread goes
        }
        note("start " + mName);
        startThread(new Idle);
    }
    void end() override
    {
        note("end " + mName);
        CZQStartEndThread::end();
    }
    std::atomic<int> doubleStarts{0};

private:
    std::string mName;
};

template <int N>
CZQStartEndThread *fake()
{
    static const char *names[] = {"settings", "send", "updater", "asset", "delivery", "watchdog"};
    static FakeAction *action = new FakeAction(names[N]);
    return action;
}

FakeAction *fakeAt(CYNX2ActionRole role)
{
    return static_cast<FakeAction *>(CYNX2ActionRegistry::find(role));
}

class LoginLogoutAction : public ::testing::Test
{
protected:
    void SetUp() override
    {
        using R = CYNX2ActionRole;
        CYNX2ActionRegistry::registerAction(R::Settings, fake<0>);
        CYNX2ActionRegistry::registerAction(R::Send, fake<1>);
        CYNX2ActionRegistry::registerAction(R::Updater, fake<2>);
        CYNX2ActionRegistry::registerAction(R::Asset, fake<3>);
        CYNX2ActionRegistry::registerAction(R::Delivery, fake<4>);
        CYNX2ActionRegistry::registerAction(R::OpeRObserv, fake<5>);
        action.end(); // logged out, whatever an earlier case in this process left
        takeEvents();
    }
    void TearDown() override
    {
        for (auto role : {CYNX2ActionRole::Settings, CYNX2ActionRole::Send, CYNX2ActionRole::Updater,
                          CYNX2ActionRole::Asset, CYNX2ActionRole::Delivery, CYNX2ActionRole::OpeRObserv})
            CYNX2ActionRegistry::find(role)->end();
        EXPECT_TRUE(threadsGone(0));
    }
    CYNX2LoginLogoutAction action;
};

TEST_F(LoginLogoutAction, StartsAndEndsTheSessionActionsInTheirOrder)
{
    action.start();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"start settings", "start send", "start updater", "start asset",
                                                      "start delivery", "start watchdog"}));
    action.end();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"end asset", "end updater", "end send", "end settings"}));
    // A second login: the four again, a fresh delivery countdown, the watchdog kept.
    action.start();
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"start settings", "start send", "start updater", "start asset",
                                                      "start delivery"}));
    EXPECT_EQ(fakeAt(CYNX2ActionRole::Delivery)->doubleStarts, 1) << "delivery replaces its countdown";
    EXPECT_EQ(fakeAt(CYNX2ActionRole::OpeRObserv)->doubleStarts, 0);
}

TEST_F(LoginLogoutAction, AssetStartedByAWakeBeforeLoginKeepsItsThread)
{
    ASSERT_TRUE(CYNX2LoginLogoutAction::restartAsset());
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"end asset", "start asset"}));
    action.start();
    const auto events = takeEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "start asset"), 0);
    EXPECT_EQ(fakeAt(CYNX2ActionRole::Asset)->doubleStarts, 0);
}

TEST_F(LoginLogoutAction, NewSettingsRestartFourActionsOnlyWhileLoggedIn)
{
    EXPECT_FALSE(CYNX2LoginLogoutAction::restartForNewSettings());
    EXPECT_TRUE(takeEvents().empty());
    action.start();
    takeEvents();
    ASSERT_TRUE(CYNX2LoginLogoutAction::restartForNewSettings());
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"end settings", "end send", "end updater", "end asset",
                                                      "start settings", "start send", "start updater",
                                                      "start asset"}));
    action.end();
    EXPECT_FALSE(CYNX2LoginLogoutAction::restartForNewSettings());
    for (auto role : {CYNX2ActionRole::Settings, CYNX2ActionRole::Send, CYNX2ActionRole::Updater,
                      CYNX2ActionRole::Asset})
        EXPECT_FALSE(fakeAt(role)->isStarted());
}

TEST_F(LoginLogoutAction, RacingRestartsNeverDoubleStartOrOutliveTheLogout)
{
    std::atomic<bool> stop{false};
    std::thread settings([&] {
        while (!stop)
            CYNX2LoginLogoutAction::restartForNewSettings();
    });
    std::thread wake([&] {
        while (!stop)
            CYNX2LoginLogoutAction::restartAsset();
    });
    for (int i = 0; i < 100; ++i) {
        action.start();
        action.end();
    }
    stop = true;
    settings.join();
    wake.join();
    for (auto role : {CYNX2ActionRole::Settings, CYNX2ActionRole::Send, CYNX2ActionRole::Updater}) {
        EXPECT_FALSE(fakeAt(role)->isStarted()) << "restarted after the logout";
        EXPECT_EQ(fakeAt(role)->doubleStarts, 0);
    }
    EXPECT_EQ(fakeAt(CYNX2ActionRole::Asset)->doubleStarts, 0);
}

TEST(CYNX2ActionRegistry, RolesWithoutAnActionAreSkipped)
{
    EXPECT_NE(CYNX2ActionRegistry::find(CYNX2ActionRole::OpeRObserv), nullptr) << "the watchdog registers itself";
    for (auto role : {CYNX2ActionRole::Settings, CYNX2ActionRole::Send, CYNX2ActionRole::Updater,
                      CYNX2ActionRole::Asset, CYNX2ActionRole::Delivery, CYNX2ActionRole::OpeRObserv})
        CYNX2ActionRegistry::registerAction(role, nullptr);
    CYNX2LoginLogoutAction action;
    action.start();
    EXPECT_FALSE(CYNX2LoginLogoutAction::restartAsset());
    EXPECT_TRUE(CYNX2LoginLogoutAction::restartForNewSettings());
    action.end();
}

} // namespace
