#include "CZQShareTime.h"
#include "CZQStartEndThread.h"
#include "CZQThreadMan.h"
#include "CZQThreader.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What a runner saw, shared with the test so that it outlives the runner.
struct Probe
{
    TestSignal runs;
    TestSignal deleted;
    std::mutex lock;
    std::vector<Clock::time_point> runTimes;
    std::vector<void *> contexts;
};

class ProbeRunner : public CZQRunner
{
public:
    // `stopAfter` > 0: the runner clears its own thread's flag on that run.
    explicit ProbeRunner(std::shared_ptr<Probe> probe, int stopAfter = 0)
        : mProbe(std::move(probe)), mStopAfter(stopAfter)
    {
    }
    ~ProbeRunner() override { mProbe->deleted.notify(); }

    int run(void *context) override
    {
        {
            std::lock_guard<std::mutex> guard(mProbe->lock);
            mProbe->runTimes.push_back(Clock::now());
            mProbe->contexts.push_back(context);
        }
        ++mRuns;
        if (mStopAfter > 0 && mRuns == mStopAfter)
            static_cast<CZQThreader *>(context)->stop();
        mProbe->runs.notify();
        return 42;
    }

private:
    std::shared_ptr<Probe> mProbe;
    int mStopAfter;
    int mRuns = 0;
};

class TestAction : public CZQStartEndThread
{
public:
    TestAction(std::shared_ptr<Probe> probe, int stopAfter = 0) : mProbe(probe), mStopAfter(stopAfter) {}
    void start() override { startThread(new ProbeRunner(mProbe, mStopAfter)); }

private:
    std::shared_ptr<Probe> mProbe;
    int mStopAfter;
};

} // namespace

TEST(CZQThreader, RunHereRunsOnceOnAnotherThreadAndBlocks)
{
    auto probe = std::make_shared<Probe>();
    CZQThreader *threader = CZQThreader::newCZQThreader(new ProbeRunner(probe));
    EXPECT_EQ(threader->runHere(), 0);
    // By the time runHere returns, the runner ran once and its thread ended,
    // deleting threader and runner.
    EXPECT_EQ(probe->runs.count(), 1);
    EXPECT_EQ(probe->deleted.count(), 1);
    ASSERT_EQ(probe->contexts.size(), 1u);
    EXPECT_EQ(probe->contexts[0], threader);
}

TEST(CZQThreader, RunThereStepsWithPausesUntilStopped)
{
    auto probe = std::make_shared<Probe>();
    CZQThreader *threader = CZQThreader::newCZQThreader(new ProbeRunner(probe));
    CZQContinueFlag flag = threader->continueFlag();
    EXPECT_EQ(threader->runThere(), 0);
    ASSERT_TRUE(probe->runs.waitFor(3));
    flag->store(false);
    ASSERT_TRUE(probe->deleted.waitFor(1));

    std::lock_guard<std::mutex> guard(probe->lock);
    for (size_t i = 1; i < probe->runTimes.size(); ++i)
        EXPECT_GE(probe->runTimes[i] - probe->runTimes[i - 1], std::chrono::milliseconds(195));
}

TEST(CZQThreader, RunnerEndsItsOwnThreadThroughContext)
{
    auto probe = std::make_shared<Probe>();
    CZQThreader::newCZQThreader(new ProbeRunner(probe, 2))->runThere();
    ASSERT_TRUE(probe->deleted.waitFor(1));
    EXPECT_EQ(probe->runs.count(), 2);
}

TEST(CZQThreader, RunnerKeptWhenNotHandedToThread)
{
    auto probe = std::make_shared<Probe>();
    ProbeRunner runner(probe);
    runner.setDeleteWithThread(false);
    CZQThreader::newCZQThreader(&runner)->runHere();
    EXPECT_EQ(probe->runs.count(), 1);
    EXPECT_EQ(probe->deleted.count(), 0);
}

TEST(CZQShareTime, ZeroMeansTheDefaultPause)
{
    struct Case {
        void (*sleep)();
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {[] { CZQShareTime::shareNano(0); }, std::chrono::milliseconds(200)},
        {[] { CZQShareTime::shareNano(50000000); }, std::chrono::milliseconds(50)},
        {[] { CZQShareTime::shareSec(0); }, std::chrono::milliseconds(1000)},
    };
    for (const Case &c : cases) {
        const auto start = Clock::now();
        c.sleep();
        EXPECT_GE(Clock::now() - start, c.atLeast);
    }
}

TEST(CZQThreadMan, GrowsBy32AndReusesLowestFreeSlot)
{
    // Fill every free slot, then one more: that one must grow the table.
    const bool fresh = CZQThreadMan::tableSize() == 0;
    std::vector<CZQThreader *> threaders{CZQThreader::newCZQThreader(nullptr)};
    const int size = CZQThreadMan::tableSize();
    ASSERT_GE(size, 32);
    for (;;) {
        CZQThreader *threader = CZQThreader::newCZQThreader(nullptr);
        threaders.push_back(threader);
        if (threader->getIndex() == size) {
            EXPECT_EQ(CZQThreadMan::tableSize(), size + 32);
            break;
        }
        ASSERT_LT(threader->getIndex(), size);
    }
    if (fresh) {
        // 32 filled the first block, the 33rd took slot 32.
        EXPECT_EQ(threaders.size(), 33u);
        EXPECT_EQ(threaders.back()->getIndex(), 32);
        EXPECT_EQ(CZQThreadMan::tableSize(), 64);
    }

    CZQThreader *freed = threaders[threaders.size() / 2];
    const int freedIndex = freed->getIndex();
    delete freed;
    threaders.erase(threaders.begin() + threaders.size() / 2);
    CZQThreader *reuser = CZQThreader::newCZQThreader(nullptr);
    threaders.push_back(reuser);
    EXPECT_EQ(reuser->getIndex(), freedIndex);

    EXPECT_EQ(CZQThreader(nullptr).getIndex(), -1);
    for (CZQThreader *threader : threaders)
        delete threader;
}

TEST(CZQThreadMan, EnterNewThreadNeverGrows)
{
    CZQThreader *registered = CZQThreader::newCZQThreader(nullptr); // the table has slots
    const int size = CZQThreadMan::tableSize();
    CZQThreader probe;
    std::vector<int> entered;
    for (int slot; (slot = CZQThreadMan::enterNewThread(&probe)) >= 0;)
        entered.push_back(slot);
    EXPECT_EQ(CZQThreadMan::tableSize(), size);
    EXPECT_EQ(CZQThreadMan::enterNewThread(&probe), -1);
    EXPECT_EQ(probe.getIndex(), -1);
    EXPECT_FALSE(entered.empty());
    for (int slot : entered)
        CZQThreadMan::forgetThread(slot);
    delete registered;
}

TEST(CZQThreadMan, StopAllThreadsStopsUnownedThreads)
{
    auto first = std::make_shared<Probe>();
    auto second = std::make_shared<Probe>();
    CZQThreader::newCZQThreader(new ProbeRunner(first))->runThere();
    CZQThreader::newCZQThreader(new ProbeRunner(second))->runThere();
    ASSERT_TRUE(first->runs.waitFor(1));
    ASSERT_TRUE(second->runs.waitFor(1));
    CZQThreadMan::stopAllThreads();
    EXPECT_TRUE(first->deleted.waitFor(1));
    EXPECT_TRUE(second->deleted.waitFor(1));
}

TEST(CZQStartEndThread, StartAndEnd)
{
    auto probe = std::make_shared<Probe>();
    TestAction action(probe);
    action.end(); // never started: nothing happens
    EXPECT_FALSE(action.isStarted());

    action.start();
    EXPECT_TRUE(action.isStarted());
    ASSERT_TRUE(probe->runs.waitFor(1));
    action.end();
    EXPECT_FALSE(action.isStarted());
    EXPECT_TRUE(probe->deleted.waitFor(1));
}

TEST(CZQStartEndThread, EndAfterThreadEndedItselfIsHarmless)
{
    auto probe = std::make_shared<Probe>();
    {
        TestAction action(probe, 1);
        action.start();
        // The one-shot thread deletes its threader before anyone calls end().
        ASSERT_TRUE(probe->deleted.waitFor(1));
        EXPECT_TRUE(action.isStarted());
        action.end();
        EXPECT_FALSE(action.isStarted());
        action.start();
        ASSERT_TRUE(probe->deleted.waitFor(2));
    } // destructor after the second thread is gone
    EXPECT_EQ(probe->runs.count(), 2);
}

TEST(CZQStartEndThread, DestructorStopsTheThread)
{
    auto probe = std::make_shared<Probe>();
    {
        TestAction action(probe);
        action.start();
        ASSERT_TRUE(probe->runs.waitFor(1));
    }
    EXPECT_TRUE(probe->deleted.waitFor(1));
}

TEST(CZQThreadMan, WaitForThreadCountEndsOnlyWhenTheThreadAndItsRunnerAreGone)
{
    const int before = CZQThreadMan::threadCount();
    auto probe = std::make_shared<Probe>();
    CZQThreader *threader = CZQThreader::newCZQThreader(new ProbeRunner(probe));
    CZQContinueFlag flag = threader->continueFlag();
    threader->runThere();
    ASSERT_TRUE(probe->runs.waitFor(1));
    EXPECT_EQ(CZQThreadMan::threadCount(), before + 1);
    EXPECT_FALSE(CZQThreadMan::waitForThreadCount(before, std::chrono::milliseconds(20)));
    flag->store(false);
    EXPECT_TRUE(CZQThreadMan::waitForThreadCount(before, std::chrono::seconds(5)));
    EXPECT_EQ(probe->deleted.count(), 1); // the runner went before the slot
}
