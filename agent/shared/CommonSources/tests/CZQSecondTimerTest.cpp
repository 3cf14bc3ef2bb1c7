#include "CZQSecondTimer.h"
#include "CZQThreader.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

class FakeClock : public CZQClock
{
public:
    int64_t now() const override { return mNow; }
    int64_t mNow = 0;
};

class RecordingTimer : public CZQSecondTimer
{
public:
    RecordingTimer(int firstDelay, int interval, FakeClock &clock)
        : CZQSecondTimer(firstDelay, interval), mClock(clock)
    {
        setClock(&clock);
    }
    int fireTask(int argument) override
    {
        EXPECT_EQ(argument, 0);
        fires.push_back(mClock.mNow);
        if (onFire)
            onFire();
        return 7;
    }
    void doPeriodicTask() override { ++periodic; }

    FakeClock &mClock;
    std::vector<int64_t> fires;
    std::function<void()> onFire;
    int periodic = 0;
};

// Steps the timer once per clock second from `from` to `to` (both included).
void stepEverySecond(RecordingTimer &timer, CZQThreader &threader, FakeClock &clock, int64_t from, int64_t to)
{
    for (clock.mNow = from; clock.mNow <= to; ++clock.mNow)
        timer.run(&threader);
}

} // namespace

TEST(CZQSecondTimer, FiresAfterFirstDelayThenEveryInterval)
{
    struct Case {
        int firstDelay;
        int interval;
        int64_t firstFire; // the timer's first step is at 1000
    };
    const Case cases[] = {
        {10, 60, 1010},
        {30, 5, 1005}, // a first delay longer than the interval is cut to it
        {0, 100, 1000},
    };
    for (const Case &c : cases) {
        FakeClock clock;
        CZQThreader threader;
        RecordingTimer timer(c.firstDelay, c.interval, clock);
        stepEverySecond(timer, threader, clock, 1000, 1200);
        std::vector<int64_t> expected;
        for (int64_t t = c.firstFire; t <= 1200; t += c.interval)
            expected.push_back(t);
        EXPECT_EQ(timer.fires, expected) << c.firstDelay << "/" << c.interval;
        EXPECT_EQ(timer.periodic, 201 - static_cast<int>(expected.size()));
        EXPECT_TRUE(threader.continueSet());
    }
}

TEST(CZQSecondTimer, IntervalBelowOneFiresOnceAndEndsItsThread)
{
    for (int interval : {0, -5}) {
        FakeClock clock;
        clock.mNow = 5000;
        CZQThreader threader;
        RecordingTimer timer(3600, interval, clock);
        EXPECT_EQ(timer.run(&threader), 7);
        EXPECT_EQ(timer.fires, std::vector<int64_t>{5000});
        EXPECT_FALSE(threader.continueSet());
    }
    // Stepped directly (no thread), a one-shot timer has nothing to stop.
    FakeClock clock;
    RecordingTimer timer(0, 0, clock);
    EXPECT_EQ(timer.run(nullptr), 7);
}

TEST(CZQSecondTimer, ClockJumps)
{
    struct Case {
        const char *name;
        int64_t jumpTo;                 // clock after the step at 100100
        std::vector<int64_t> firesAfter; // fires from the jump on, over 200 steps
    };
    const Case cases[] = {
        // Back an hour: the next firing comes one interval after the step
        // that sees the change, not an hour later.
        {"back", 100100 - 3600, {96560, 96620, 96680}},
        // Forward an hour: one firing at once, then every interval from there.
        {"forward", 100100 + 3600, {103700, 103760, 103820, 103880}},
    };
    for (const Case &c : cases) {
        FakeClock clock;
        CZQThreader threader;
        RecordingTimer timer(60, 60, clock);
        stepEverySecond(timer, threader, clock, 100000, 100100);
        ASSERT_EQ(timer.fires, std::vector<int64_t>{100060}) << c.name;
        timer.fires.clear();
        stepEverySecond(timer, threader, clock, c.jumpTo, c.jumpTo + 199);
        EXPECT_EQ(timer.fires, c.firesAfter) << c.name;
    }
}

TEST(CZQSecondTimer, LongFireTaskIsFollowedAtOnceWithoutBurst)
{
    FakeClock clock;
    CZQThreader threader;
    RecordingTimer timer(60, 60, clock);
    bool first = true;
    timer.onFire = [&] {
        if (first)
            clock.mNow += 90; // the first fire task takes 90 s
        first = false;
    };
    stepEverySecond(timer, threader, clock, 100000, 100060);
    // The task returned at 100150; the next firing was due at 100120 (one
    // interval after the step that fired), so it comes at the next step.
    clock.mNow = 100151;
    timer.run(&threader);
    stepEverySecond(timer, threader, clock, 100152, 100215);
    EXPECT_EQ(timer.fires, (std::vector<int64_t>{100000 + 60, 100151, 100211}));
}
