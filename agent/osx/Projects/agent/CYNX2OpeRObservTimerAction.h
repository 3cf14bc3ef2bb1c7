#pragma once
// Runs the root-side logger's watchdog (checks every 5 s) on a thread of its
// own; started at the first login, it runs until the daemon ends.
#include "CZQStartEndThread.h"

class CYNX2OpeRObservTimerAction : public CZQStartEndThread
{
public:
    static constexpr int kFirstDelay = 5;
    static constexpr int kInterval = 5;

    static CYNX2OpeRObservTimerAction *getCYNX2OpeRObservTimerAction();

    void start() override;
};
