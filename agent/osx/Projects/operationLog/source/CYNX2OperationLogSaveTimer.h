#pragma once
// The timed save of the operation-log document: a second timer whose every
// firing saves the program's document (when it holds a record).
#include "CZQSecondTimer.h"

class CYNX2OperationLogSaveTimer : public CZQSecondTimer
{
public:
    static CYNX2OperationLogSaveTimer *newCYNX2OperationLogSaveTimer(int firstDelay, int interval);
    CYNX2OperationLogSaveTimer(int firstDelay, int interval) : CZQSecondTimer(firstDelay, interval) {}
    int fireTask(int) override;
};
