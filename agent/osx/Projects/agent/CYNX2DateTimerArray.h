#pragma once
// The schedule list of one date action (asset, update, delivery), kept for
// the life of the process so that the still-to-fire state of unchanged
// entries survives a restart of the action with a new schedule.
//
// mergeTimerDates() rebuilds the list under its lock: for each new entry, in
// order, every old entry equal to it (type, day, hour, minute) is kept with
// its own flag; a new entry without an old match comes in still to fire.
// Old entries the new schedule no longer holds are dropped. A timer walking
// the list at the same time sees either the old or the new list, never a
// half-built one.
#include "TimerDate.h"

#include <list>

class CYNX2DateTimerArray
{
public:
    TimerDateList &mergeTimerDates(const std::list<IntervalDate> &dates);
    TimerDateList &list() { return mList; }

private:
    TimerDateList mList;
};
