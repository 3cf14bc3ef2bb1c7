#include "CYNX2SendTimer.h"

std::string CYNX2SendTimer::ordinal(int position)
{
    switch (position) {
    case 1: return "1st";
    case 2: return "2nd";
    case 3: return "3rd";
    default: return std::to_string(position) + "th";
    }
}
