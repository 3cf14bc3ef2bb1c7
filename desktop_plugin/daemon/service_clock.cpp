#include "service_clock.h"

#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>

namespace daemon_impl {

namespace {

class library_clock final : public service_clock {
public:
    int64_t now_ms() override { return mirn::relative_time(); }
    int64_t schedule(int64_t delay_ms, const mirn::executor &on, std::function<void()> fn) override
    {
        int64_t id = 0;
        mirn::schedule_task_executor(&id, mirn::relative_time() + (delay_ms > 0 ? delay_ms : 0), mirn::task_at, on,
                                     mirn::runnable::make(std::move(fn)));
        return id;
    }
    void cancel(int64_t id) override { mirn::cancel_task(id); }
};

} // namespace

service_clock &system_clock()
{
    static library_clock the;
    return the;
}

} // namespace daemon_impl
