#include "restart_gui.h"

#include "ipc_handler.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>

namespace qel_light::host {

namespace {
void log(const std::string &text) { mirn::errlog("fastlight").log(0, text); }
} // namespace

restart_gui::restart_gui(std::string program, std::vector<std::string> args, scheduler schedule)
    : m_program(std::move(program)), m_args(std::move(args)),
      m_schedule(schedule ? std::move(schedule) : default_scheduler())
{
}

restart_gui::scheduler restart_gui::default_scheduler()
{
    return [](int64_t delay_ms, std::function<void()> task) {
        int64_t id = 0;
        mirn::schedule_task(&id, mirn::relative_time() + delay_ms, mirn::task_at, true,
                            mirn::runnable::make(std::move(task)));
    };
}

void restart_gui::run(int)
{
    // No IPC server: the session is closing, and the chain ends here.
    if (!has_ipc_handler())
        return;
    if (!m_process) {
        log(mirn::format("running %1%", m_program));
        try {
            auto child = std::make_shared<mirn::process>(m_program, m_args);
            child->close_write();
            child->close_read();
            m_process = child;
        } catch (const mirn::exception &e) {
            log(mirn::format("failed to launch %1%: %2%", m_program, e.description()));
            return;
        } catch (...) {
            log(mirn::format("failed to launch %1%: Unknown error", m_program));
            return;
        }
    }
    if (m_process->done()) {
        auto next = std::make_shared<restart_gui>(m_program, m_args, m_schedule);
        m_schedule(2000, [next] { next->run(0); });
        return;
    }
    auto self = shared_from_this();
    m_schedule(3000, [self] { self->run(0); });
}

} // namespace qel_light::host
