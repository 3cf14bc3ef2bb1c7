#pragma once
// A wall clock the test moves by hand, and the local time zone set for one
// test: date timers read both through their seams.
#include "CYNX2DateTimer.h"
#include "CZQClock.h"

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
    // The moment of a local date and time in the current time zone.
    void setLocal(int year, int month, int day, int hour, int minute, int second = 0)
    {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        mNow = static_cast<int64_t>(std::mktime(&local));
    }

private:
    std::atomic<int64_t> mNow{0};
};

class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const std::string &zone)
    {
        if (const char *old = std::getenv("TZ")) {
            mHad = true;
            mOld = old;
        }
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (mHad)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool mHad = false;
    std::string mOld;
};
