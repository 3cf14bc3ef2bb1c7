#pragma once
// One entry of a date timer's list: the schedule entry and whether it is
// still to fire in its current window. The list a date action keeps carries
// its own lock, because the action's timer walks it while a restart of the
// action rebuilds it on another thread.
#include "IntervalDate.h"

#include <list>
#include <mutex>

struct TimerDate
{
    IntervalDate date;
    bool yet = true;
};

struct TimerDateList
{
    // Held for every look at or change of `entries` and `generation`, never
    // while a fire task runs.
    std::mutex lock;
    std::list<TimerDate> entries;
    // Counts rebuilds, so that a walk interrupted by a fire task can tell
    // that the entries it was walking are gone.
    unsigned generation = 0;
};
