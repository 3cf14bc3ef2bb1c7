#include "CYNX2OpeRObservTimerAction.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2OpeRObservTimer.h"

namespace {
CYNX2ActionRegistrar sRegistrar(CYNX2ActionRole::OpeRObserv, [] {
    return static_cast<CZQStartEndThread *>(CYNX2OpeRObservTimerAction::getCYNX2OpeRObservTimerAction());
});
}

CYNX2OpeRObservTimerAction *CYNX2OpeRObservTimerAction::getCYNX2OpeRObservTimerAction()
{
    static CYNX2OpeRObservTimerAction *action = new CYNX2OpeRObservTimerAction;
    return action;
}

void CYNX2OpeRObservTimerAction::start()
{
    try {
        startThread(CYNX2OpeRObservTimer::newCYNX2OpeRObservTimer(kFirstDelay, kInterval));
    } catch (...) {
        // A watchdog that cannot start is tried again at the next login.
    }
}
