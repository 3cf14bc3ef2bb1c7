#include "semaphore.h"

#include "exception.h"
#include "executor.h"
#include "timebase.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace mirn {

namespace {

const uint64_t one_waiter = uint64_t(1) << 32;
const uint64_t count_mask = one_waiter - 1;

static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free,
              "the semaphore word must be a plain lock-free 64-bit word");

// The futex sits on the count half of the word: its low 32 bits on this
// little-endian machine.
uint32_t *count_half(std::atomic<uint64_t> &word)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the count half is the first 32 bits");
    return reinterpret_cast<uint32_t *>(&word);
}

long futex(uint32_t *addr, int op, uint32_t value, const timespec *timeout)
{
    return syscall(SYS_futex, addr, op, value, timeout, nullptr, 0);
}

} // namespace

semaphore::semaphore(unsigned, unsigned initial) : m_word(initial) {}

semaphore::~semaphore() = default;

bool semaphore::try_take()
{
    uint64_t v = m_word.load(std::memory_order_relaxed);
    while ((v & count_mask) != 0) {
        if (m_word.compare_exchange_weak(v, v - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool semaphore::sleep(int64_t ms, const char *function)
{
    timespec limit;
    if (ms >= 0) {
        limit.tv_sec = static_cast<time_t>(ms / 1000);
        limit.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    }
    // The kernel sleeps only while the count half still reads zero, so a post
    // between our look at the word and this call is never missed. The
    // relative time-out runs on the monotonic clock.
    if (futex(count_half(m_word), FUTEX_WAIT_PRIVATE, 0, ms >= 0 ? &limit : nullptr) == 0)
        return true;
    if (errno == ETIMEDOUT)
        return false;
    if (errno == EAGAIN || errno == EINTR)
        return true;
    m_word.fetch_sub(one_waiter, std::memory_order_relaxed);
    throw exception::function(function);
}

void semaphore::wait()
{
    // A drain waiting to run after this thread's current one must not wait
    // for what this thread waits for.
    post_waiting_successor();
    if (try_take())
        return;
    uint64_t v = m_word.fetch_add(one_waiter, std::memory_order_relaxed) + one_waiter;
    for (;;) {
        // Take one and leave the sleepers in one step.
        while ((v & count_mask) != 0) {
            if (m_word.compare_exchange_weak(v, v - 1 - one_waiter, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
        sleep(-1, "wait");
        v = m_word.load(std::memory_order_relaxed);
    }
}

void semaphore::post()
{
    uint64_t v = m_word.load(std::memory_order_relaxed);
    do {
        if ((v & count_mask) == count_mask)
            throw exception::function("post");
    } while (!m_word.compare_exchange_weak(v, v + 1, std::memory_order_release, std::memory_order_relaxed));
    // From here the semaphore may already be gone (its waiter returned and
    // destroyed it): only its address is used. A wake that lands on memory
    // reused meanwhile is a spurious wake-up, which every futex waiter
    // tolerates.
    if ((v >> 32) != 0)
        futex(count_half(m_word), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool semaphore::wait_ms(int64_t ms)
{
    post_waiting_successor();
    if (try_take())
        return true;
    const int64_t start = relative_time();
    uint64_t v = m_word.fetch_add(one_waiter, std::memory_order_relaxed) + one_waiter;
    for (;;) {
        while ((v & count_mask) != 0) {
            if (m_word.compare_exchange_weak(v, v - 1 - one_waiter, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
        }
        const int64_t remaining = ms + start - relative_time();
        if (remaining < 1) {
            // Leave the sleepers unless a post came in after all; either
            // way in one step, so the count is unchanged on a time-out.
            while ((v & count_mask) == 0) {
                if (m_word.compare_exchange_weak(v, v - one_waiter, std::memory_order_relaxed,
                                                 std::memory_order_relaxed))
                    return false;
            }
            continue;
        }
        // A time-out of one sleep only loops: the remaining time is measured
        // again on the relative clock.
        sleep(remaining, "cond_");
        v = m_word.load(std::memory_order_relaxed);
    }
}

bool semaphore::wait(long seconds)
{
    return wait_ms(static_cast<int64_t>(seconds) * 1000);
}

} // namespace mirn
