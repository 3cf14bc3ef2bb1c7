#pragma once
// The delivery action: every start (each login) ends the countdown of an
// earlier start and schedules one delivery attempt `DeliveryFileStartDelay`
// minutes later (none when the delay is below 1). Nothing ends it at logout.
#include "CYNX2DateTimerArray.h"
#include "CZQStartEndThread.h"

class CYNX2DeliveryTimerAction : public CZQStartEndThread
{
public:
    static CYNX2DeliveryTimerAction *getCYNX2DeliveryTimerAction();
    void start() override;

    CYNX2DateTimerArray &dates() { return mDates; }

private:
    CYNX2DateTimerArray mDates;
};
