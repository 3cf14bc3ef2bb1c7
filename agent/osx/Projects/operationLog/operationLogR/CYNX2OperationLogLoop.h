#pragma once
// The supervision thread of one session of the root program: while the
// console user stays, operation logging is on and the thread's continue flag
// is set, it switches the registered loggers, the timed save and the wake
// notice by the settings and writes UPDATE_SETTING at a settings reload;
// then it ends the session's loggers (offLoggers) and says it has finished.
#include "CZQRunner.h"

class CYNX2OperationLogLoop : public CZQRunner
{
public:
    static CYNX2OperationLogLoop *newCYNX2OperationLogLoop() { return new CYNX2OperationLogLoop(); }
    int run(void *context) override;

    static void fitToSettings();
    static void offLoggers();
    // Blocks until no supervision thread runs (at most `timeoutMs`); true
    // when none does.
    static bool waitForFinished(int timeoutMs);
    static void markStarted();
};
