#pragma once
// Base of a logger program's plug-in object: it owns the program's one
// operation-log document (null until the program's run creates it) and
// deletes it with itself.
#include "CZQRunner.h"

#include <memory>

class CYNX2OperationLogXMLMaker;

class CYNX2OperationLogPlugin : public CZQRunner
{
public:
    ~CYNX2OperationLogPlugin() override;
    CYNX2OperationLogXMLMaker *getXMLMaker() const { return mXMLMaker.get(); }

protected:
    // Takes `maker` and publishes it to the loggers (CYNX2OperationLoggerX).
    void setXMLMaker(CYNX2OperationLogXMLMaker *maker);

private:
    std::unique_ptr<CYNX2OperationLogXMLMaker> mXMLMaker;
};
