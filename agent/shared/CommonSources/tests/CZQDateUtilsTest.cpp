#include "CZQDateUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// 14 December 2026, 16:20:37 UTC.
constexpr time_t kSample = 1797265237;

class ZoneGuard
{
public:
    explicit ZoneGuard(const char *zone)
    {
        if (const char *old = std::getenv("TZ"))
            mOld = old, mHadOld = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (mHadOld)
            setenv("TZ", mOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string mOld;
    bool mHadOld = false;
};

} // namespace

TEST(CZQDateUtils, FormatsUtcFields)
{
    struct Case {
        const char *format;
        const char *expected;
    };
    const std::string ownCopy = CZQDateUtils::YYMMDDHHMMSS; // compared by content
    const Case cases[] = {
        {CZQDateUtils::YYMMDDHHMMSS, "261214162037"},
        {ownCopy.c_str(), "261214162037"},
        {CZQDateUtils::YYYYMMDDHHMMSS, "20261214162037"},
        {CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, "2026-12-14 16:20:37"},
        {CZQDateUtils::SLASHED_YYYY_MM_DD_HH_MM_SS, "2026/12/14 16:20:37"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CZQDateUtils::dateValueToString(kSample, c.format, CZQDateUtils::AS_UTC_TIME), c.expected);
}

TEST(CZQDateUtils, RoundTripsInTwoZones)
{
    struct Case {
        const char *zone;
        const char *localStamp; // kSample in that zone
        const char *offset;
    };
    const Case cases[] = {
        {"IST-5:30", "2026-12-14 21:50:37", "330"},
        {"NST+3:30", "2026-12-14 12:50:37", "-210"},
    };
    for (const Case &c : cases) {
        ZoneGuard zone(c.zone);
        const char *hyphened = CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS;
        EXPECT_EQ(CZQDateUtils::dateValueToString(kSample, hyphened, CZQDateUtils::AS_LOCAL_TIME), c.localStamp);
        EXPECT_EQ(CZQDateUtils::dateStringToValue(c.localStamp, hyphened, CZQDateUtils::AS_LOCAL_TIME), kSample);
        EXPECT_EQ(CZQDateUtils::getUtcDiftimeString(), c.offset);

        // UTC does not depend on the zone.
        const std::string stamp =
            CZQDateUtils::dateValueToString(kSample, CZQDateUtils::YYMMDDHHMMSS, CZQDateUtils::AS_UTC_TIME);
        const time_t parsed = CZQDateUtils::dateStringToValue(stamp, CZQDateUtils::YYMMDDHHMMSS, CZQDateUtils::AS_UTC_TIME);
        EXPECT_EQ(parsed, kSample);
        EXPECT_EQ(CZQDateUtils::dateValueToString(parsed, CZQDateUtils::YYMMDDHHMMSS, CZQDateUtils::AS_UTC_TIME), stamp);
    }
}

TEST(CZQDateUtils, FieldsThatDoNotScanStayZero)
{
    // Only the date scans; the time of day is midnight.
    EXPECT_EQ(CZQDateUtils::dateStringToValue("2026-12-14", CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS,
                                              CZQDateUtils::AS_UTC_TIME),
              kSample - (16 * 3600 + 20 * 60 + 37));
}
