#pragma once
// The user-side supervision loop: waits until operation logging is on (or
// device control forbids something), writes the login hand-off file, then
// every 200 ms switches the loggers, the timed save and the removable-media
// check by the settings; back to waiting, with every logger ended, when
// logging goes off.
#include "CZQClock.h"
#include "CZQRunner.h"

#include <atomic>
#include <cstdint>
#include <functional>

class CYNX2OperationLogLoopU : public CZQRunner
{
public:
    // Never returns in the program; returns once requestStop() was called.
    int run(void *) override;

    // One pass over the loggers.
    static void doLoggers();
    // Ends and destroys every logger action (the timed save stays).
    static void offLoggers();

    // Whether the eject sweep runs in this pass, and devChkTimer afterwards
    // when it does not.
    static bool ejectCheckDue(bool systemWanted, bool kavdel, int64_t now, int64_t timer);
    static int64_t timerWithoutCheck(bool kavdel, int64_t timer);

    static int64_t devChkTimer();
    // Tests: the clock of the check, what the sweep does, a way to stop run().
    static void setClock(const CZQClock *clock);
    static void setSweep(std::function<void()> sweep);
    static void requestStop();
    static void resetForTesting();
};
