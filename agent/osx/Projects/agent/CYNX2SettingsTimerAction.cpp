#include "CYNX2SettingsTimerAction.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2Settings.h"
#include "CYNX2SettingsTimer.h"

#include <atomic>

namespace {
std::atomic<const CZQClock *> gClock{nullptr};

CYNX2ActionRegistrar sRegistrar(CYNX2ActionRole::Settings, [] {
    return static_cast<CZQStartEndThread *>(CYNX2SettingsTimerAction::getCYNX2SettingsTimerAction());
});
} // namespace

CYNX2SettingsTimerAction *CYNX2SettingsTimerAction::getCYNX2SettingsTimerAction()
{
    static CYNX2SettingsTimerAction *action = new CYNX2SettingsTimerAction;
    return action;
}

void CYNX2SettingsTimerAction::setClockForTesting(const CZQClock *clock)
{
    gClock = clock;
}

void CYNX2SettingsTimerAction::start()
{
    try {
        const int interval = CYNX2Settings::getCYNX2Settings()->getIntervalSec();
        CYNX2SettingsTimer *timer = CYNX2SettingsTimer::newCYNX2SettingsTimer(interval, interval);
        timer->setClock(gClock.load());
        startThread(timer);
    } catch (...) {
        // No settings or no thread: the next login or settings change tries again.
    }
}
