#include "timebase.h"

#include "host_hooks.h"
#include "lock.h"

#include <mirn-rpt/data/unixtime.h>

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

namespace mirn {

namespace {

// The time base. The monotonic clock is read without a lock; the tick
// counter (used only where no monotonic clock exists) is folded into the
// elapsed count under the lock.
struct time_base {
    int64_t ticks_per_second = 0;
    rec_mutex mutex;
    int64_t start_ns = 0;
    clock_t last_ticks = 0;
    int64_t elapsed = 0;
    bool monotonic = false;

    time_base()
    {
        timespec now;
        try {
            clock_monotonic(now);
            monotonic = true;
            start_ns = get_ns(now);
        } catch (...) {
            tms unused;
            last_ticks = times(&unused);
            ticks_per_second = sysconf(_SC_CLK_TCK);
            if (ticks_per_second <= 0)
                ticks_per_second = 100;
        }
    }
};

time_base &global_()
{
    static time_base *base = new time_base;
    return *base;
}

} // namespace

void init_timer()
{
    global_();
}

int64_t relative_time()
{
    if (x_relative_time)
        return x_relative_time();
    time_base &b = global_();
    if (b.monotonic) {
        timespec now;
        clock_monotonic(now);
        return get_ms_from_ns(get_ns(now) - b.start_ns);
    }
    rec_lock l(b.mutex);
    tms unused;
    const clock_t ticks = times(&unused);
    b.elapsed += static_cast<int64_t>(ticks - b.last_ticks) * 1000 / b.ticks_per_second;
    b.last_ticks = ticks;
    return b.elapsed;
}

int64_t absolute_system_time()
{
    if (x_absolute_system_time)
        return x_absolute_system_time();
    time_base &b = global_();
    if (!b.monotonic)
        relative_time();
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t absolute_time()
{
    if (x_absolute_time)
        return x_absolute_time();
    time_base &b = global_();
    rec_lock l(b.mutex);
    return absolute_system_time();
}

} // namespace mirn
