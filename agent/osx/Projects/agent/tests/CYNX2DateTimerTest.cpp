#include "CYNX2DateTimer.h"
#include "CYNX2DateTimerArray.h"
#include "FakeDateClock.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

class RecordingTimer : public CYNX2DateTimer
{
public:
    using CYNX2DateTimer::CYNX2DateTimer;
    int fireTask(int type) override
    {
        fired.push_back(type);
        if (onFire)
            onFire();
        return 0;
    }
    std::vector<int> fired;
    std::function<void()> onFire;
};

std::tm at(int wday, int mday, int hour, int minute)
{
    std::tm t{};
    t.tm_wday = wday;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

std::vector<bool> flags(const TimerDateList &list)
{
    std::vector<bool> result;
    for (const TimerDate &entry : list.entries)
        result.push_back(entry.yet);
    return result;
}

} // namespace

TEST(CYNX2DateTimer, ReadyToFireFollowsTypeDayAndWindow)
{
    struct Case
    {
        IntervalDate date;
        std::tm now;
        bool ready;
    };
    const Case cases[] = {
        // Weekly: day 1 is Sunday (tm_wday 0), day 7 Saturday.
        {{2, 1, 10, 0}, at(0, 15, 10, 0), true},
        {{2, 1, 10, 0}, at(1, 16, 10, 0), false},
        {{2, 7, 10, 0}, at(6, 14, 10, 3), true},
        {{2, 7, 10, 0}, at(0, 15, 10, 3), false},
        // Monthly on the day of the month only.
        {{1, 15, 8, 30}, at(3, 15, 8, 35), true},
        {{1, 15, 8, 30}, at(3, 16, 8, 35), false},
        // Window from the minute to five later, capped at 59.
        {{3, 0, 9, 50}, at(0, 1, 9, 49), false},
        {{3, 0, 9, 50}, at(0, 1, 9, 50), true},
        {{3, 0, 9, 50}, at(0, 1, 9, 55), true},
        {{3, 0, 9, 50}, at(0, 1, 9, 56), false},
        {{3, 0, 9, 57}, at(0, 1, 9, 59), true},
        {{3, 0, 9, 57}, at(0, 1, 10, 0), false},
        {{3, 0, 9, 57}, at(0, 1, 8, 57), false},
        // Once: at or after the time of day, and 23:xx in the first hour.
        {{99, 0, 8, 0}, at(0, 1, 15, 0), true},
        {{99, 0, 8, 0}, at(0, 1, 7, 59), false},
        {{99, 0, 23, 45}, at(0, 1, 0, 30), true},
        {{99, 0, 23, 45}, at(0, 1, 1, 0), false},
        {{99, 0, 0, 2}, at(0, 1, 23, 57), true},
        // Fired once entries and unknown types never.
        {{0, 0, 0, 0}, at(0, 1, 12, 0), false},
        {{4, 0, 12, 0}, at(0, 1, 12, 0), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2DateTimer::readyToFire(c.date, c.now), c.ready)
            << "type " << c.date.type << " day " << c.date.day << " " << c.date.hour << ":" << c.date.minute
            << " at " << c.now.tm_hour << ":" << c.now.tm_min;
}

// The same local schedule fires at the same local times in either zone.
TEST(CYNX2DateTimer, FiresOncePerWindowOnTheLocalClockInTwoTimeZones)
{
    TempSystemRoot root; // the log lines go under it
    struct Zone
    {
        const char *name;
        int utcHourOfTen; // 10:00 local on 2026-03-02 in UTC
    };
    for (const Zone &z : {Zone{"Asia/Tokyo", 1}, Zone{"America/New_York", 15}}) {
        const char *zone = z.name;
        ScopedTimeZone tz(zone);
        std::tm utc{};
        utc.tm_year = 2026 - 1900;
        utc.tm_mon = 2;
        utc.tm_mday = 2;
        utc.tm_hour = z.utcHourOfTen;
        const int64_t tenLocal = static_cast<int64_t>(timegm(&utc));
        int64_t firstFire = 0;
        FakeDateClock clock;
        clock.setLocal(2026, 3, 2, 9, 58);
        CYNX2DateTimerArray array;
        TimerDateList &list = array.mergeTimerDates({{3, 0, 10, 0}, {99, 0, 10, 3}});
        RecordingTimer timer(list);
        std::vector<int> firedAtMinute(20, -1);
        for (int step = 0; step < 20 * 12; ++step) { // every 5 s from 09:58 to 10:18
            const size_t before = timer.fired.size();
            timer.run(nullptr);
            if (timer.fired.size() != before) {
                firedAtMinute[step / 12] = timer.fired.back();
                if (!firstFire)
                    firstFire = clock.now();
            }
            clock.advance(5);
        }
        EXPECT_EQ(timer.fired, (std::vector<int>{3, 99})) << zone;
        EXPECT_EQ(firedAtMinute[2], 3) << zone << ": the daily entry at 10:00";
        EXPECT_GE(firstFire, tenLocal) << zone;
        EXPECT_LT(firstFire, tenLocal + 5) << zone << ": at the first step of the window";
        EXPECT_EQ(firedAtMinute[5], 99) << zone << ": the once entry at 10:03";
        EXPECT_EQ(list.entries.back().date.type, 0) << "a fired once entry becomes type 0";

        // Next day: the daily entry was armed again outside its window.
        clock.setLocal(2026, 3, 3, 10, 4);
        timer.run(nullptr);
        EXPECT_EQ(timer.fired, (std::vector<int>{3, 99, 3})) << zone;
    }
}

TEST(CYNX2DateTimer, ListsBuiltInsideAWindowFireAtOnceAndAfterItWait)
{
    TempSystemRoot root;
    ScopedTimeZone tz("Asia/Tokyo");
    FakeDateClock clock;
    for (int minute : {3, 6}) {
        clock.setLocal(2026, 3, 2, 10, minute);
        CYNX2DateTimerArray array;
        RecordingTimer timer(array.mergeTimerDates({{3, 0, 10, 0}}));
        timer.run(nullptr);
        EXPECT_EQ(timer.fired.size(), minute == 3 ? 1u : 0u) << "built at 10:0" << minute;
    }
}

TEST(CYNX2DateTimer, MergeKeepsTheFlagsOfUnchangedEntries)
{
    CYNX2DateTimerArray array;
    TimerDateList &list = array.mergeTimerDates({{3, 0, 10, 0}, {3, 0, 12, 0}, {3, 0, 12, 0}});
    ASSERT_EQ(flags(list), (std::vector<bool>{true, true, true}));
    for (TimerDate &entry : list.entries)
        entry.yet = false;

    // Same daily entry kept with its cleared flag; both equal old entries
    // follow the one new entry; a changed minute is a new entry.
    array.mergeTimerDates({{3, 0, 12, 0}, {3, 0, 10, 1}});
    ASSERT_EQ(list.entries.size(), 3u);
    EXPECT_EQ(flags(list), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(list.entries.back().date, (IntervalDate{3, 0, 10, 1}));

    // A fired once entry (type 0) matches nothing: the same once entry comes back.
    array.mergeTimerDates({{99, 0, 8, 0}});
    list.entries.front().date.type = 0;
    list.entries.front().yet = false;
    array.mergeTimerDates({{99, 0, 8, 0}});
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries.front().date.type, 99);
    EXPECT_TRUE(list.entries.front().yet);

    array.mergeTimerDates({});
    EXPECT_TRUE(list.entries.empty());
}

TEST(CYNX2DateTimer, AFireTaskMayRebuildTheListAndTheWalkStops)
{
    TempSystemRoot root;
    FakeDateClock clock;
    clock.setLocal(2026, 3, 2, 10, 0);
    CYNX2DateTimerArray array;
    TimerDateList &list = array.mergeTimerDates({{3, 0, 10, 0}, {99, 0, 9, 0}});
    RecordingTimer timer(list);
    // A restart of the action on another thread while the fire task runs
    // (here on the same thread: the lock is not held during the task).
    timer.onFire = [&] { array.mergeTimerDates({{3, 0, 10, 0}, {99, 0, 9, 0}}); };
    timer.run(nullptr);
    EXPECT_EQ(timer.fired, (std::vector<int>{3})) << "the walk ended with the rebuild";
    // The entry that fired carried its cleared flag into the new list; the
    // once entry is still to fire and fires at the next step.
    timer.onFire = nullptr;
    timer.run(nullptr);
    EXPECT_EQ(timer.fired, (std::vector<int>{3, 99}));
}

// The timer walks while another thread rebuilds the list (a restart after new
// settings): an entry that stays in every schedule fires once in its window.
TEST(CYNX2DateTimer, AnEntryKeptAcrossConcurrentRebuildsFiresOnce)
{
    TempSystemRoot root;
    FakeDateClock clock;
    clock.setLocal(2026, 3, 2, 10, 0);
    // The daily entry is in every schedule; the once entry comes and goes and
    // is still to fire each time it comes back.
    const IntervalDate kept{3, 0, 10, 0}, toggled{99, 0, 9, 0};
    CYNX2DateTimerArray array;
    TimerDateList &list = array.mergeTimerDates({kept});
    class Timer : public CYNX2DateTimer
    {
    public:
        using CYNX2DateTimer::CYNX2DateTimer;
        int fireTask(int type) override
        {
            ++(type == 3 ? daily : once);
            return 0;
        }
        std::atomic<int> daily{0}, once{0};
    };
    Timer timer(list);
    std::atomic<bool> go{false};
    std::thread rebuilder([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i)
            array.mergeTimerDates(i % 2 ? std::list<IntervalDate>{kept} : std::list<IntervalDate>{toggled, kept});
    });
    go = true;
    for (int i = 0; i < 2000; ++i)
        timer.run(nullptr);
    rebuilder.join();
    timer.run(nullptr);
    EXPECT_EQ(timer.daily.load(), 1);
}
