#pragma once
// Sets the process time zone (TZ) for one scope and puts the old one back.
#include <cstdlib>
#include <ctime>
#include <string>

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
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    bool mHad = false;
    std::string mOld;
};
