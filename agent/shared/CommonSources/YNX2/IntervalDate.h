#pragma once
// One schedule entry of the server settings (asset collection or update).
// type: 1 monthly, 2 weekly, 3 daily, 99 once; any other value never fires.
// day: day of the month (type 1) or of the week, 1 = Sunday (type 2).
#include <cstdint>

struct IntervalDate
{
    int32_t type = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;

    bool operator==(const IntervalDate &) const = default;
};
