#include "CYNX2AssetTimerAction.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2AgentLog.h"
#include "CYNX2AssetTimer.h"
#include "CYNX2Settings.h"

namespace {
CYNX2ActionRegistrar sRegistrar(
    CYNX2ActionRole::Asset,
    [] { return static_cast<CZQStartEndThread *>(CYNX2AssetTimerAction::getCYNX2AssetTimerAction()); },
    &CYNX2AssetTimer::getLastAssetTime);
} // namespace

CYNX2AssetTimerAction *CYNX2AssetTimerAction::getCYNX2AssetTimerAction()
{
    static CYNX2AssetTimerAction *action = new CYNX2AssetTimerAction;
    return action;
}

void CYNX2AssetTimerAction::start()
{
    try {
        end();
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        if (!settings->isCollectAssets()) {
            CYNX2AgentLog::information("[Asset] OFF.");
            return;
        }
        CYNX2AgentLog::information("[Asset] ON.");
        TimerDateList &list = mDates.mergeTimerDates(settings->getAssetDate());
        startThread(CYNX2AssetTimer::newCYNX2AssetTimer(list));
    } catch (...) {
    }
}
