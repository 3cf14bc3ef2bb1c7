#include "semaphore.h"

#include "exception.h"
#include "executor.h"
#include "timebase.h"

#include <cerrno>
#include <ctime>

namespace mirn {

semaphore::semaphore(unsigned, unsigned initial) : m_count(initial)
{
    if (pthread_mutex_init(&m_mutex, nullptr) != 0)
        throw exception::function("semaphore");
    // The condition waits on the monotonic clock: the remaining time is
    // measured on the relative clock, so a deadline on the wall clock would
    // stretch a wait when the wall clock is set back.
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&m_cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        pthread_mutex_destroy(&m_mutex);
        throw exception::function("semaphore");
    }
}

semaphore::~semaphore()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void semaphore::wait()
{
    // A drain waiting to run after this thread's current one must not wait
    // for what this thread waits for.
    post_waiting_successor();
    pthread_mutex_lock(&m_mutex);
    while (m_count <= 0) {
        if (pthread_cond_wait(&m_cond, &m_mutex) != 0) {
            pthread_mutex_unlock(&m_mutex);
            throw exception::function("wait");
        }
    }
    --m_count;
    pthread_mutex_unlock(&m_mutex);
}

void semaphore::post()
{
    pthread_mutex_lock(&m_mutex);
    ++m_count;
    const int rc = pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    if (rc != 0)
        throw exception::function("post");
}

bool semaphore::wait_ms(int64_t ms)
{
    post_waiting_successor();
    const int64_t start = relative_time();
    pthread_mutex_lock(&m_mutex);
    while (m_count <= 0) {
        const int64_t remaining = ms + start - relative_time();
        if (remaining < 1) {
            pthread_mutex_unlock(&m_mutex);
            return false;
        }
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(remaining / 1000);
        deadline.tv_nsec += static_cast<long>(remaining % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        const int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) {
            pthread_mutex_unlock(&m_mutex);
            throw exception::function("cond_");
        }
    }
    --m_count;
    pthread_mutex_unlock(&m_mutex);
    return true;
}

bool semaphore::wait(long seconds)
{
    return wait_ms(static_cast<int64_t>(seconds) * 1000);
}

} // namespace mirn
