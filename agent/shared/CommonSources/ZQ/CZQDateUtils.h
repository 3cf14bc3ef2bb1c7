#pragma once
// The agent's fixed date formats and the conversions between a time value
// (seconds since the epoch) and such strings, in local time or UTC. Formats
// take six integers: year, month, day, hour, minute, second.
#include <ctime>
#include <string>

class CZQDateUtils
{
public:
    static const char *const YYYYMMDDHHMMSS;
    // The two-digit-year stamp of file names; any format string equal to it
    // in content gets the year minus 2000.
    static const char *const YYMMDDHHMMSS;
    static const char *const SLASHED_YYYY_MM_DD_HH_MM_SS;
    static const char *const HYPHENED_YYYY_MM_DD_HH_MM_SS;

    static constexpr bool AS_LOCAL_TIME = true;
    static constexpr bool AS_UTC_TIME = false;

    // At most 127 characters; empty when the time cannot be split.
    static std::string dateValueToString(time_t value, const char *format, bool local);
    static void getDateString(const char *format, bool local, std::string &out);
    // The local offset from UTC in whole minutes ("540", "-210"); empty when
    // the local time cannot be computed.
    static std::string getUtcDiftimeString();
    // Fields that do not scan stay 0; -1 when the fields name no time.
    static time_t dateStringToValue(const std::string &text, const char *format, bool local);
};
