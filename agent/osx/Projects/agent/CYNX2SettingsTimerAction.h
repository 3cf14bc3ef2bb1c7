#pragma once
// The settings action: holds the one settings timer thread while a user is
// logged in. start() reads `general_update_interval` and runs a timer whose
// first check and every later one come that many seconds apart (a value
// below 1 checks once, at once). Failures while starting leave the action
// without a thread.
#include "CZQClock.h"
#include "CZQStartEndThread.h"

class CYNX2SettingsTimerAction : public CZQStartEndThread
{
public:
    static CYNX2SettingsTimerAction *getCYNX2SettingsTimerAction();
    void start() override;

    // Timers started afterwards read this clock; null restores the wall clock.
    static void setClockForTesting(const CZQClock *clock);
};
