#pragma once
// The process's save-timer action: start() reads operationLogSaveTimer and
// runs a CYNX2OperationLogSaveTimer with it as first delay and interval on a
// detached thread (an interval below 1 saves once at once). The supervision
// loop compares the setting with getInterval() and restarts the action when
// it changed; -1 until the first start, so the first pass always starts it.
#include "CZQStartEndThread.h"

#include <atomic>
#include <cstdint>

class CYNX2OperationLogSaveTimerAction : public CZQStartEndThread
{
public:
    static CYNX2OperationLogSaveTimerAction *getCYNX2OperationLogSaveTimerAction();
    ~CYNX2OperationLogSaveTimerAction() override;

    // A failure is swallowed and leaves the action not started.
    void start() override;
    int32_t getInterval() const { return mInterval.load(); }

private:
    CYNX2OperationLogSaveTimerAction() = default;
    std::atomic<int32_t> mInterval{-1};
};
