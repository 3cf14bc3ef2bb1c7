#pragma once
// The asset action: while a user is logged in (and after a wake from sleep)
// it runs one asset timer over the asset schedule it keeps for the life of
// the process. start() ends the timer of an earlier start first, so one timer
// at most walks the schedule; with `general_get_asset_flg` off it starts
// none. Failures while starting leave the action without a thread.
#include "CYNX2DateTimerArray.h"
#include "CZQStartEndThread.h"

class CYNX2AssetTimerAction : public CZQStartEndThread
{
public:
    static CYNX2AssetTimerAction *getCYNX2AssetTimerAction();
    void start() override;

    CYNX2DateTimerArray &dates() { return mDates; }

private:
    CYNX2DateTimerArray mDates;
};
