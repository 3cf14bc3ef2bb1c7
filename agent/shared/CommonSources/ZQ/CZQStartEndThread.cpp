#include "CZQStartEndThread.h"

void CZQStartEndThread::end()
{
    forget();
}

CZQStartEndThread::~CZQStartEndThread()
{
    forget();
}

bool CZQStartEndThread::isStarted()
{
    std::lock_guard<std::mutex> guard(mLock);
    return mThreadContinue != nullptr;
}

int CZQStartEndThread::startThread(CZQRunner *runner)
{
    CZQThreader *threader = CZQThreader::newCZQThreader(runner);
    CZQContinueFlag flag = threader->continueFlag();
    // The flag is taken before the thread runs: afterwards the threader may
    // already be gone.
    const int result = threader->runThere();
    if (result != 0) {
        // No thread ever saw the threader: it is ours to free, with its runner.
        delete threader;
        return result;
    }
    std::lock_guard<std::mutex> guard(mLock);
    mThreadContinue = flag;
    return result;
}

void CZQStartEndThread::forget()
{
    std::lock_guard<std::mutex> guard(mLock);
    if (mThreadContinue) {
        mThreadContinue->store(false);
        mThreadContinue.reset();
    }
}
