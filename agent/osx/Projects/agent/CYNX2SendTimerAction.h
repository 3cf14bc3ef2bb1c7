#pragma once
// The send action: holds the one send timer thread while a user is logged
// in. start() reads the sending interval from the settings and runs a new
// timer whose first pass comes 10 s later; end() lets the running pass finish
// and stops the thread after it. Failures while starting leave the action
// without a thread.
#include "CZQClock.h"
#include "CZQStartEndThread.h"

class CYNX2SendTimerAction : public CZQStartEndThread
{
public:
    static constexpr int kFirstDelay = 10;

    static CYNX2SendTimerAction *getCYNX2SendTimerAction();
    void start() override;

    // Timers started afterwards read this clock; null restores the wall clock.
    static void setClockForTesting(const CZQClock *clock);

private:
    static CYNX2SendTimerAction *sMyself;
};
