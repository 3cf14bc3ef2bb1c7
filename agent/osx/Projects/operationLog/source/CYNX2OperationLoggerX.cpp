#include "CYNX2OperationLoggerX.h"

#include <atomic>

namespace {
std::atomic<CYNX2OperationLogXMLMaker *> sMaker{nullptr};
}

CYNX2OperationLogXMLMaker *CYNX2OperationLoggerX::getXMLMaker() { return sMaker.load(); }

void CYNX2OperationLoggerX::setXMLMaker(CYNX2OperationLogXMLMaker *maker) { sMaker.store(maker); }
