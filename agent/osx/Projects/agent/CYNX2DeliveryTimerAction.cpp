#include "CYNX2DeliveryTimerAction.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2AgentLog.h"
#include "CYNX2DeliveryTimer.h"
#include "CYNX2Settings.h"

namespace {
CYNX2ActionRegistrar sRegistrar(CYNX2ActionRole::Delivery, [] {
    return static_cast<CZQStartEndThread *>(CYNX2DeliveryTimerAction::getCYNX2DeliveryTimerAction());
});
} // namespace

CYNX2DeliveryTimerAction *CYNX2DeliveryTimerAction::getCYNX2DeliveryTimerAction()
{
    static CYNX2DeliveryTimerAction *action = new CYNX2DeliveryTimerAction;
    return action;
}

void CYNX2DeliveryTimerAction::start()
{
    try {
        end();
        const int delay = CYNX2Settings::getCYNX2Settings()->getDeliveryFileDelay();
        if (delay < 1)
            return;
        const std::tm at = CYNX2DateTimer::localTime(int64_t{delay} * 60);
        CYNX2AgentLog::information("[DeliveryFile] will be at " + std::to_string(at.tm_hour) + ":" +
                                   std::to_string(at.tm_min) + ".");
        TimerDateList &list = mDates.mergeTimerDates({IntervalDate{99, 0, at.tm_hour, at.tm_min}});
        startThread(CYNX2DeliveryTimer::newCYNX2DeliveryTimer(list));
    } catch (...) {
    }
}
