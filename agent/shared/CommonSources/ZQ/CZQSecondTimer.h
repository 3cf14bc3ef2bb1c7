#pragma once
// A timer that fires a first delay after its first step and then every
// interval seconds; an interval below 1 makes it fire once and end its thread.
//
// Clock rules (all times are whole wall-clock seconds):
// - a next firing time more than one interval ahead (the clock went back, or a
//   first delay longer than the interval) is cut to now + interval;
// - after a firing, the next one is due one interval after the step's own
//   time, so a clock jump forwards or a long fire task gives one firing at
//   the next step, never a burst of missed ones.
// Steps that do not fire call doPeriodicTask().
#include "CZQClock.h"
#include "CZQTimer.h"

#include <cstdint>

class CZQSecondTimer : public CZQTimer
{
public:
    CZQSecondTimer(int firstDelay, int interval);
    CZQSecondTimer();
    ~CZQSecondTimer() override;

    // One step. `context` is the CZQThreader running the timer (null when a
    // caller steps the timer itself); a one-shot timer clears its flag.
    int run(void *context) override;
    int fireTask(int) override = 0;
    virtual void doPeriodicTask();

    // Tests step the timer against their own clock; it must outlive the timer.
    void setClock(const CZQClock *clock) { mClock = clock ? clock : &CZQClock::system(); }

    int64_t getStepTime() const { return mStepTime; }
    int64_t getNextTime() const { return mNextTime; }

private:
    int64_t mStepTime = 0;
    int64_t mFirstDelay = 0;
    int64_t mInterval = 0;
    int64_t mNextTime = 0; // 0: not yet scheduled
    const CZQClock *mClock = &CZQClock::system();
};
