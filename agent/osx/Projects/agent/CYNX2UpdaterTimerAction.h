#pragma once
// The update action: with `general_exe_update_flg` on it runs one update
// timer over the update schedule it keeps for the life of the process; with
// it off it starts nothing. Failures while starting leave it without a thread.
#include "CYNX2DateTimerArray.h"
#include "CZQStartEndThread.h"

class CYNX2UpdaterTimerAction : public CZQStartEndThread
{
public:
    static CYNX2UpdaterTimerAction *getCYNX2UpdaterTimerAction();
    void start() override;

    CYNX2DateTimerArray &dates() { return mDates; }

private:
    CYNX2DateTimerArray mDates;
};
