#include "CZQDateUtils.h"

#include <cstdio>
#include <cstring>

const char *const CZQDateUtils::YYYYMMDDHHMMSS = "%04d%02d%02d%02d%02d%02d";
const char *const CZQDateUtils::YYMMDDHHMMSS = "%02d%02d%02d%02d%02d%02d";
const char *const CZQDateUtils::SLASHED_YYYY_MM_DD_HH_MM_SS = "%04d/%02d/%02d %02d:%02d:%02d";
const char *const CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS = "%04d-%02d-%02d %02d:%02d:%02d";

namespace {

bool isTwoDigitYear(const char *format)
{
    return std::strcmp(format, CZQDateUtils::YYMMDDHHMMSS) == 0;
}

} // namespace

// The formats are the fixed constants above or a caller's copy of them; none
// comes from outside the program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

std::string CZQDateUtils::dateValueToString(time_t value, const char *format, bool local)
{
    if (!format)
        return std::string();
    tm fields{};
    if (!(local ? localtime_r(&value, &fields) : gmtime_r(&value, &fields)))
        return std::string();
    const int year = fields.tm_year + 1900 - (isTwoDigitYear(format) ? 2000 : 0);
    char buffer[128];
    const int written = std::snprintf(buffer, sizeof buffer, format, year, fields.tm_mon + 1, fields.tm_mday,
                                      fields.tm_hour, fields.tm_min, fields.tm_sec);
    if (written < 0)
        return std::string();
    return std::string(buffer);
}

time_t CZQDateUtils::dateStringToValue(const std::string &text, const char *format, bool local)
{
    if (!format)
        return -1;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), format, &year, &month, &day, &hour, &minute, &second);
    tm fields{};
    fields.tm_year = (isTwoDigitYear(format) ? 2000 + year : year) - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return local ? mktime(&fields) : timegm(&fields);
}

#pragma GCC diagnostic pop

void CZQDateUtils::getDateString(const char *format, bool local, std::string &out)
{
    out = dateValueToString(std::time(nullptr), format, local);
}

std::string CZQDateUtils::getUtcDiftimeString()
{
    const time_t now = std::time(nullptr);
    tm fields{};
    if (!localtime_r(&now, &fields))
        return std::string();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(fields.tm_gmtoff / 60));
    return std::string(buffer);
}
