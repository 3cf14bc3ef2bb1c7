#pragma once
// The restart helper service's clock: now and timed work posted onto an
// executor. The system clock is the library's relative time and timed
// scheduler; tests drive a manual one, so restart delays, the coalesced
// rescan and the idle count-down are checked without waiting.
//
// Guarantees: fn is posted to the executor at most once, not before
// delay_ms have passed; cancel() of a pending id drops it (an id that ran
// or is unknown is ignored). Ids are above 0.
#include <mirn-rpt/core/executor.h>

#include <cstdint>
#include <functional>

namespace daemon_impl {

class service_clock {
public:
    virtual ~service_clock() = default;
    virtual int64_t now_ms() = 0;
    virtual int64_t schedule(int64_t delay_ms, const mirn::executor &on, std::function<void()> fn) = 0;
    virtual void cancel(int64_t id) = 0;
};

service_clock &system_clock();

} // namespace daemon_impl
