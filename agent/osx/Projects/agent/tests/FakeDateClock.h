#pragma once
// A wall clock the test moves by hand, and the local time zone set for one
// test: date timers read both through their seams.
#include "CYNX2DateTimer.h"
#include "CZQClock.h"
#include "ScopedTimeZone.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

class FakeDateClock final : public CZQClock
{
public:
    FakeDateClock() { CYNX2DateTimer::setClockForTesting(this); }
    ~FakeDateClock() override { CYNX2DateTimer::setClockForTesting(nullptr); }
    int64_t now() const override { return mNow.load(); }
    void set(int64_t seconds) { mNow = seconds; }
    void advance(int64_t seconds) { mNow += seconds; }
    // The moment of a local date and time in the current time zone. Found
    // with localtime_r alone: mktime re-reads the zone each call (freeing and
    // copying its name), which races the timer threads' own local times.
    void setLocal(int year, int month, int day, int hour, int minute, int second = 0)
    {
        const int64_t wanted = civilSeconds(year, month, day, hour, minute, second);
        int64_t when = wanted;
        // Two rounds settle the offset, also across a daylight-saving change.
        for (int round = 0; round < 2; ++round) {
            const std::time_t t = static_cast<std::time_t>(when);
            std::tm local{};
            localtime_r(&t, &local);
            when -= civilSeconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, local.tm_sec) -
                    wanted;
        }
        mNow = when;
    }

private:
    // Seconds since 1970-01-01 00:00 of a date and time read as UTC.
    static int64_t civilSeconds(int year, int month, int day, int hour, int minute, int second)
    {
        // Days from the civil date (years counted from March, so the leap day comes last).
        const int64_t y = year - (month <= 2 ? 1 : 0);
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const int64_t yoe = y - era * 400;
        const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
        const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const int64_t days = era * 146097 + doe - 719468;
        return ((days * 24 + hour) * 60 + minute) * 60 + second;
    }

    std::atomic<int64_t> mNow{0};
};

