#pragma once
// mirn::semaphore: a counting semaphore with a timed wait measured on the
// library's relative clock, so a wall-clock jump neither shortens nor
// stretches a wait. The maximum is accepted and not enforced.
//
// The count and the number of sleeping waiters share one atomic word, and
// sleepers block on a futex over its count half. A post is one atomic add and,
// only when someone sleeps, one futex wake: the woken thread finds its count
// at once instead of waking into a mutex the poster still holds, and the
// poster touches nothing of the object after the add, so a waiter may destroy
// a semaphore on its stack as soon as its wait returns.
#include <atomic>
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
    // Takes one when the count is positive.
    bool try_take();
    // Sleeps while the count half reads zero, for at most ms milliseconds
    // (no limit when negative). Returns false only on a time-out.
    bool sleep(int64_t ms, const char *function);

    // Low 32 bits: the count; high 32 bits: threads asleep or about to sleep.
    std::atomic<uint64_t> m_word;
};

} // namespace mirn
