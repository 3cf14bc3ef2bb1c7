#pragma once
// Base of the timers that fire at wall-clock times (asset collection, update
// check, delivery). Every step looks at each entry of the action's list:
// a monthly, weekly or daily entry fires once in the window from its minute
// to five minutes later (both included, at most minute 59), and is armed again
// at the first step outside it; a once entry (type 99) fires at the first step
// at or after its time of day and then becomes type 0, which never fires.
//
// Contract:
// - The list belongs to the action and must outlive the timer. Flags and
//   types are read and changed only under the list's lock; fireTask() runs
//   with the lock released, on the timer's thread, so a restart of the action
//   never waits for a fire task. An entry is marked fired before its task
//   runs, so two timers over one list (the old one finishing its last step
//   after a restart) never fire the same entry twice.
// - A rebuild of the list while a fire task runs ends that step's walk; the
//   next step walks the new list.
// - Local time comes from the clock seam, split with the process's time zone.
#include "CZQClock.h"
#include "CZQTimer.h"
#include "TimerDate.h"

#include <ctime>

class CYNX2DateTimer : public CZQTimer
{
public:
    explicit CYNX2DateTimer(TimerDateList &list);
    ~CYNX2DateTimer() override;

    // One step over the whole list; always 0.
    int run(void *context) override;
    // The subclass's work; given the type of the entry that fired.
    int fireTask(int type) override = 0;

    bool readyToFire(const IntervalDate &date) const;
    // The rule itself, for a local time already split.
    static bool readyToFire(const IntervalDate &date, const std::tm &local);

    // The local time of the clock now plus `seconds`.
    static std::tm localTime(int64_t seconds = 0);

    // Date timers read this clock; null restores the wall clock. Tests only;
    // the clock must outlive every timer that reads it.
    static void setClockForTesting(const CZQClock *clock);
    static const CZQClock &clock();

protected:
    TimerDateList &mList;
};
