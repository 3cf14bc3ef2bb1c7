#include "CYNX2UpdaterTimerAction.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2Settings.h"
#include "CYNX2UpdaterTimer.h"

namespace {
CYNX2ActionRegistrar sRegistrar(CYNX2ActionRole::Updater, [] {
    return static_cast<CZQStartEndThread *>(CYNX2UpdaterTimerAction::getCYNX2UpdaterTimerAction());
});
} // namespace

CYNX2UpdaterTimerAction *CYNX2UpdaterTimerAction::getCYNX2UpdaterTimerAction()
{
    static CYNX2UpdaterTimerAction *action = new CYNX2UpdaterTimerAction;
    return action;
}

void CYNX2UpdaterTimerAction::start()
{
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        if (!settings->isAutoUpdate())
            return;
        TimerDateList &list = mDates.mergeTimerDates(settings->getUpdateDate());
        startThread(CYNX2UpdaterTimer::newCYNX2UpdaterTimer(list));
    } catch (...) {
    }
}
