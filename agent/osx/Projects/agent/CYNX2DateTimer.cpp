#include "CYNX2DateTimer.h"

#include "CYNX2AgentLog.h"

#include <atomic>
#include <cstdio>
#include <iterator>

namespace {
std::atomic<const CZQClock *> gClock{nullptr};

constexpr int kOnce = 99;
constexpr int kOnceFired = 0;
} // namespace

CYNX2DateTimer::CYNX2DateTimer(TimerDateList &list) : mList(list) {}

CYNX2DateTimer::~CYNX2DateTimer() = default;

void CYNX2DateTimer::setClockForTesting(const CZQClock *clock)
{
    gClock = clock;
}

const CZQClock &CYNX2DateTimer::clock()
{
    const CZQClock *clock = gClock.load();
    return clock ? *clock : CZQClock::system();
}

std::tm CYNX2DateTimer::localTime(int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(clock().now() + seconds);
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

bool CYNX2DateTimer::readyToFire(const IntervalDate &date) const
{
    return readyToFire(date, localTime());
}

bool CYNX2DateTimer::readyToFire(const IntervalDate &date, const std::tm &local)
{
    switch (date.type) {
    case 1:
        if (local.tm_mday != date.day)
            return false;
        break;
    case 2:
        if (local.tm_wday + 1 != date.day)
            return false;
        break;
    case 3:
        break;
    case kOnce:
        return local.tm_hour * 100 + local.tm_min >= date.hour * 100 + date.minute ||
               (local.tm_hour == 0 && date.hour == 23);
    default:
        return false;
    }
    if (local.tm_hour != date.hour)
        return false;
    const int last = date.minute + 5 > 59 ? 59 : date.minute + 5;
    return local.tm_min >= date.minute && local.tm_min <= last;
}

int CYNX2DateTimer::run(void *)
{
    const std::tm local = localTime();
    size_t index = 0;
    for (;;) {
        int firedType = 0;
        bool fire = false;
        unsigned generation = 0;
        {
            std::lock_guard<std::mutex> guard(mList.lock);
            generation = mList.generation;
            auto it = mList.entries.begin();
            if (index > mList.entries.size())
                return 0;
            std::advance(it, static_cast<long>(index));
            for (; it != mList.entries.end(); ++it, ++index) {
                TimerDate &entry = *it;
                if (entry.date.type == kOnce && !entry.yet)
                    continue;
                const bool ready = readyToFire(entry.date, local);
                if (ready && entry.yet) {
                    char text[96];
                    std::snprintf(text, sizeof text, "[DateTimer] run yet=%d, type=%d, %02d:%02d", entry.yet ? 1 : 0,
                                  entry.date.type, entry.date.hour, entry.date.minute);
                    CYNX2AgentLog::information(text);
                    entry.yet = false;
                    firedType = entry.date.type;
                    if (entry.date.type == kOnce)
                        entry.date.type = kOnceFired;
                    fire = true;
                    ++index;
                    break;
                }
                if (!ready && entry.date.type != kOnce)
                    entry.yet = true;
            }
        }
        if (!fire)
            return 0;
        fireTask(firedType);
        std::lock_guard<std::mutex> guard(mList.lock);
        if (mList.generation != generation)
            return 0;
    }
}
