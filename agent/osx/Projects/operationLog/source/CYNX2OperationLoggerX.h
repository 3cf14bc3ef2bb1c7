#pragma once
// Base of every operation logger: a runner that adds its records to the
// program's one operation-log document.
//
// The program publishes its document once it has begun it (setXMLMaker) and
// withdraws it before deleting it; loggers read it under
// CYNX2OperationLogXMLMaker::sMutex, which the program also holds while it
// swaps the document, so a logger never sees a deleted one.
#include "CZQRunner.h"

class CYNX2OperationLogXMLMaker;

class CYNX2OperationLoggerX : public CZQRunner
{
public:
    // The program's document, or null before the program has created it.
    static CYNX2OperationLogXMLMaker *getXMLMaker();
    static void setXMLMaker(CYNX2OperationLogXMLMaker *maker);
};
