#include "CYNX2OpeRObservTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2OperationLogAction.h"

CYNX2OpeRObservTimer *CYNX2OpeRObservTimer::newCYNX2OpeRObservTimer(int firstDelay, int interval)
{
    return new CYNX2OpeRObservTimer(firstDelay, interval);
}

CYNX2OpeRObservTimer::CYNX2OpeRObservTimer(int firstDelay, int interval) : CZQSecondTimer(firstDelay, interval)
{
}

int CYNX2OpeRObservTimer::fireTask(int)
{
    if (CYNX2ChildProcessX::isRunning(CYNX2OperationLogAction::loggerPid()))
        return 0;
    CYNX2AgentLog::information("[Agent] VelmoMacOperationLogR64 is not running .");
    CYNX2OperationLogAction::launchLogger();
    return 0;
}
