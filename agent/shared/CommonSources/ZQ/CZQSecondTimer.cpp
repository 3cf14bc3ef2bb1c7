#include "CZQSecondTimer.h"

#include "CZQThreader.h"

CZQSecondTimer::CZQSecondTimer(int firstDelay, int interval)
    : mFirstDelay(firstDelay), mInterval(interval)
{
}

CZQSecondTimer::CZQSecondTimer() = default;

CZQSecondTimer::~CZQSecondTimer() = default;

void CZQSecondTimer::doPeriodicTask() {}

int CZQSecondTimer::run(void *context)
{
    const int64_t now = mClock->now();
    mStepTime = now;
    if (mNextTime == 0)
        mNextTime = now + mFirstDelay;
    if (mNextTime - now > mInterval)
        mNextTime = now + mInterval;
    if (now >= mNextTime) {
        const int result = fireTask(0);
        if (mInterval >= 1)
            mNextTime = mStepTime + mInterval;
        else if (context)
            static_cast<CZQThreader *>(context)->stop();
        return result;
    }
    doPeriodicTask();
    return 0;
}
