#pragma once
// mirn::semaphore: a counting semaphore with a timed wait measured on the
// library's relative clock, so a wall-clock jump neither shortens nor
// stretches a wait. The maximum is accepted and not enforced.
#include <pthread.h>

#include <cstdint>

namespace mirn {

class semaphore {
public:
    semaphore(unsigned max, unsigned initial);
    virtual ~semaphore();
    semaphore(const semaphore &) = delete;
    semaphore &operator=(const semaphore &) = delete;

    // Blocks until the count is positive, then takes one.
    virtual void wait();
    // Adds one and wakes one waiter.
    virtual void post();
    // Takes one when available within ms milliseconds (at once when the
    // count is positive, whatever ms); false on time-out, count unchanged.
    virtual bool wait_ms(int64_t ms);
    virtual bool wait(long seconds);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    int64_t m_count;
};

} // namespace mirn
