#pragma once
// The root-side logger's watchdog: every check (first after `firstDelay`
// seconds, then every `interval`) looks whether the logger process the daemon
// started is still running, and starts a new one when it is not. It follows
// the pid it launched, so no other process of a similar name can stand in
// for the logger.
#include "CZQSecondTimer.h"

class CYNX2OpeRObservTimer : public CZQSecondTimer
{
public:
    static CYNX2OpeRObservTimer *newCYNX2OpeRObservTimer(int firstDelay, int interval);

    // One check; always 0.
    int fireTask(int) override;

private:
    CYNX2OpeRObservTimer(int firstDelay, int interval);
};
