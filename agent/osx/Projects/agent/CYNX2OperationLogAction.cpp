#include "CYNX2OperationLogAction.h"

#include "CYNX2AgentLog.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2Settings.h"

#include <atomic>

namespace {
std::atomic<pid_t> sLoggerPid{-1};
}

CYNX2OperationLogAction *CYNX2OperationLogAction::getCYNX2OperationLogAction()
{
    static CYNX2OperationLogAction *action = new CYNX2OperationLogAction;
    return action;
}

void CYNX2OperationLogAction::start()
{
    launchLogger();
}

void CYNX2OperationLogAction::end()
{
}

pid_t CYNX2OperationLogAction::launchLogger()
{
    const pid_t pid = CYNX2ChildProcessX::launchAsChild(CYNX2Settings::getPluginDir(), PROGRAM);
    sLoggerPid = pid;
    if (pid > 0)
        CYNX2AgentLog::information("[OperationLogR] x86_64 Launched.");
    else
        CYNX2AgentLog::error("[OperationLogR] x86_64 Can NOT launched.");
    return pid;
}

pid_t CYNX2OperationLogAction::loggerPid()
{
    return sLoggerPid;
}
