#include "CYNX2OperationLogSaveTimer.h"

#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerX.h"

CYNX2OperationLogSaveTimer *CYNX2OperationLogSaveTimer::newCYNX2OperationLogSaveTimer(int firstDelay, int interval)
{
    return new CYNX2OperationLogSaveTimer(firstDelay, interval);
}

int CYNX2OperationLogSaveTimer::fireTask(int)
{
    if (CYNX2OperationLogXMLMaker *maker = CYNX2OperationLoggerX::getXMLMaker())
        maker->saveXML(false);
    return 0;
}
