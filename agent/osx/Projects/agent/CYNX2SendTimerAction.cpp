#include "CYNX2SendTimerAction.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2SendTimer.h"
#include "CYNX2Settings.h"

#include <atomic>

CYNX2SendTimerAction *CYNX2SendTimerAction::sMyself = nullptr;

namespace {
std::atomic<const CZQClock *> gClock{nullptr};

CYNX2ActionRegistrar sRegistrar(CYNX2ActionRole::Send, [] {
    return static_cast<CZQStartEndThread *>(CYNX2SendTimerAction::getCYNX2SendTimerAction());
});
} // namespace

CYNX2SendTimerAction *CYNX2SendTimerAction::getCYNX2SendTimerAction()
{
    static CYNX2SendTimerAction *action = sMyself = new CYNX2SendTimerAction;
    return action;
}

void CYNX2SendTimerAction::setClockForTesting(const CZQClock *clock)
{
    gClock = clock;
}

void CYNX2SendTimerAction::start()
{
    try {
        const int interval = CYNX2Settings::getCYNX2Settings()->getSendInterval();
        CYNX2SendTimer *timer =
            CYNX2SendTimer::newCYNX2SendTimer(kFirstDelay, interval, CYNX2SendTimer::SEND_CURRENT_USER);
        timer->setClock(gClock.load());
        startThread(timer);
    } catch (...) {
        // No settings or no thread: the next login or settings change tries again.
    }
}
