#pragma once
// Base of every piece of background work an agent program does: a thread
// wrapper (CZQThreader) calls run() step after step, or a caller runs it once
// on its own thread.
//
// Ownership: a runner handed to a CZQThreader belongs to that threader while
// the delete-with-thread flag is set (the default); the threader deletes it
// when its thread ends.

class CZQRunner
{
public:
    CZQRunner() = default;
    virtual ~CZQRunner();

    // One step. `context` is the CZQThreader running this runner (a runner
    // may end its own thread through it), or null when called directly.
    virtual int run(void *context) = 0;

    bool isDeleteWithThread() const { return mDeleteWithThread; }
    void setDeleteWithThread(bool deleteWithThread) { mDeleteWithThread = deleteWithThread; }

private:
    bool mDeleteWithThread = true;
};
