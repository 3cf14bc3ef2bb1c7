#include "CZQThreader.h"

#include "CZQShareTime.h"
#include "CZQThreadMan.h"

#include <cstdint>

CZQThreader *CZQThreader::newCZQThreader(CZQRunner *runner)
{
    CZQThreader *threader = new CZQThreader(runner);
    CZQThreadMan::registerThread(threader);
    return threader;
}

CZQThreader::CZQThreader(CZQRunner *runner)
    : mContinue(std::make_shared<std::atomic<bool>>(true)), mRunner(runner)
{
}

CZQThreader::CZQThreader() : CZQThreader(nullptr) {}

CZQThreader::~CZQThreader()
{
    // The runner goes first and the registry slot last, so that whoever saw
    // the slot free knows the runner is gone too. stopAllThreads reaching
    // this threader meanwhile only clears its flag, which lives until the
    // destructor ends.
    if (mRunner && mRunner->isDeleteWithThread())
        delete mRunner;
    if (mIndex >= 0)
        CZQThreadMan::forgetThread(mIndex);
}

bool CZQThreader::isContinue()
{
    CZQShareTime::shareNano(0);
    return mContinue->load();
}

void *CZQThreader::threadTask(void *arg)
{
    CZQThreader *threader = static_cast<CZQThreader *>(arg);
    threader->mThread = pthread_self();
    int result = 0;
    do {
        result = threader->mRunner ? threader->mRunner->run(threader) : 0;
    } while (threader->isContinue());
    delete threader;
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

int CZQThreader::run(void *mode)
{
    const bool joined = mode == nullptr;
    // In joined mode the runner runs exactly once: the flag is cleared before
    // the thread exists, so it cannot reach its first pause with it set.
    if (joined)
        mContinue->store(false);

    // From pthread_create on, the new thread may delete this threader at any
    // moment: only locals are used after it.
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, &CZQThreader::threadTask, this) != 0)
        return THREAD_ERROR;
    if (joined)
        return pthread_join(thread, nullptr) == 0 ? 0 : THREAD_ERROR;
    return pthread_detach(thread) == 0 ? 0 : THREAD_ERROR;
}
