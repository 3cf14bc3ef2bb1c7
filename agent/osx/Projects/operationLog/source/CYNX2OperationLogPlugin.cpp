#include "CYNX2OperationLogPlugin.h"

#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerX.h"

#include <mutex>

CYNX2OperationLogPlugin::~CYNX2OperationLogPlugin() { setXMLMaker(nullptr); }

void CYNX2OperationLogPlugin::setXMLMaker(CYNX2OperationLogXMLMaker *maker)
{
    std::unique_ptr<CYNX2OperationLogXMLMaker> old;
    {
        // Loggers read the published document under sMutex.
        std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
        old = std::move(mXMLMaker);
        mXMLMaker.reset(maker);
        CYNX2OperationLoggerX::setXMLMaker(maker);
    }
}
