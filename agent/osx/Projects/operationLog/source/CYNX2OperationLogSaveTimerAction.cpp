#include "CYNX2OperationLogSaveTimerAction.h"

#include "CYNX2OperationLogSaveTimer.h"
#include "CYNX2Settings.h"

#include <mutex>

namespace {
std::mutex sCreateLock;
CYNX2OperationLogSaveTimerAction *sAction = nullptr;
} // namespace

CYNX2OperationLogSaveTimerAction *CYNX2OperationLogSaveTimerAction::getCYNX2OperationLogSaveTimerAction()
{
    std::lock_guard<std::mutex> lock(sCreateLock);
    if (!sAction)
        sAction = new CYNX2OperationLogSaveTimerAction();
    return sAction;
}

CYNX2OperationLogSaveTimerAction::~CYNX2OperationLogSaveTimerAction()
{
    std::lock_guard<std::mutex> lock(sCreateLock);
    if (sAction == this)
        sAction = nullptr;
}

void CYNX2OperationLogSaveTimerAction::start()
{
    try {
        const int32_t interval = CYNX2Settings::getCYNX2Settings()->getOperationLogSaveTimer();
        mInterval = interval;
        startThread(CYNX2OperationLogSaveTimer::newCYNX2OperationLogSaveTimer(interval, interval));
    } catch (...) {
    }
}
