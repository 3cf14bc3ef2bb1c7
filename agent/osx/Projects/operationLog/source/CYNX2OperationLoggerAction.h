#pragma once
// The start/end action of one logger class T: a process-wide singleton that
// builds a T with T::newLogger() and runs it on a detached thread (run(),
// then 200 ms, while the thread's continue flag is set; the thread deletes
// the logger when it ends).
//
// Only the supervision loop's thread creates, starts, ends and destroys the
// actions. A logger that cannot be built leaves the action not started; the
// next pass tries again.
#include "CZQStartEndThread.h"

template <class T>
class CYNX2OperationLoggerAction : public CZQStartEndThread
{
public:
    static CYNX2OperationLoggerAction *getCYNX2OperationLoggerAction()
    {
        if (!sAction)
            sAction = new CYNX2OperationLoggerAction();
        return sAction;
    }
    // Ends and deletes the singleton; the next accessor call makes a new one.
    static void destroy() { delete sAction; }
    static CZQStartEndThread *accessor() { return getCYNX2OperationLoggerAction(); }

    void start() override
    {
        try {
            if (CZQRunner *logger = T::newLogger())
                startThread(logger);
        } catch (...) {
        }
    }

    ~CYNX2OperationLoggerAction() override
    {
        end();
        if (sAction == this)
            sAction = nullptr;
    }

private:
    CYNX2OperationLoggerAction() = default;
    static inline CYNX2OperationLoggerAction *sAction = nullptr;
};
