#pragma once
// A start/end action that owns one detached thread.
//
// A subclass's start() builds its runner and hands it to startThread(), which
// wraps it with CZQThreader::newCZQThreader, keeps the thread and runs it
// detached. end() clears the kept thread's continue flag and forgets it; it
// does not wait, so the thread finishes its current step and one 200 ms pause
// on its own.
//
// The thread may end by itself (a one-shot timer) and delete its threader
// before end() is called. This object therefore keeps only the threader's
// shared continue flag, never a pointer into the threader, so end() and the
// destructor are always harmless.
//
// start() is not guarded: starting again while started replaces the kept
// thread, and the old one runs on until something else stops it.
#include "CZQStartEnd.h"
#include "CZQThreader.h"

#include <mutex>

class CZQStartEndThread : public CZQStartEnd
{
public:
    void start() override = 0;
    void end() override;
    ~CZQStartEndThread() override;
    // True from a successful startThread() until end().
    virtual bool isStarted();

protected:
    // Wraps `runner` in a registered threader and runs it detached; returns
    // the result of runThere(): 0, or 109 when the thread cannot start, in
    // which case the threader and the runner are deleted and what was kept
    // before stays as it was.
    int startThread(CZQRunner *runner);

private:
    void forget();

    std::mutex mLock;
    CZQContinueFlag mThreadContinue; // null while not started
};
