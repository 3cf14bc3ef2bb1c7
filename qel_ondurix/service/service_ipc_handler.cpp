#include "service_ipc_handler.h"

#include "jox_svc_mon_osx.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <osx/launchd.h>
#include <osx/osx_utils.h>

#include <platform/logind/seat_watch.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/timebase.h>

#include <mutex>

namespace jox_service {

namespace {

const mirn::fmt_dbg &received_log()
{
    static const mirn::fmt_dbg log("commandReceived");
    return log;
}

} // namespace

// The console check's own state, shared with the tasks it has scheduled,
// so that a step still queued or running when the handler goes finds it.
struct service_ipc_handler::check_state {
    explicit check_state(seams s) : hooks(std::move(s)), executor(mirn::scheduler_pool()) {}

    seams hooks;
    mirn::qexecutor executor;
    bool checking = false; // executor only

    std::mutex mutex;
    bool stopped = false;
    int64_t timer = 0;

    bool is_stopped()
    {
        std::lock_guard l(mutex);
        return stopped;
    }

    static void start(const std::shared_ptr<check_state> &self)
    {
        if (self->checking)
            return;
        self->checking = true;
        attempt(self);
    }

    // One attempt; the int of the original signature carried nothing.
    static void attempt(const std::shared_ptr<check_state> &self)
    {
        if (self->is_stopped()) {
            self->checking = false;
            return;
        }
        try {
            const uint32_t uid = self->hooks.console();
            if (self->hooks.request(uid)) {
                self->checking = false;
                return;
            }
        } catch (...) {
            // who is at the console is not known yet: touch and try again
        }
        try {
            self->hooks.touch(monitor_watch_path());
        } catch (...) {
        }
        std::weak_ptr<check_state> weak = self;
        const int64_t id = self->hooks.after(attempt_pause_ms, [weak] {
            if (const std::shared_ptr<check_state> s = weak.lock())
                s->executor.post([s] { attempt(s); });
        });
        std::lock_guard l(self->mutex);
        self->timer = id;
    }
};

service_ipc_handler::receivers_t &service_ipc_handler::receivers()
{
    static receivers_t r{[](long session) { register_monitor(session); },
                         [](long session, const std::string &command, const std::string &rest) {
                             JOXMonitor::checkEvent(session, command, rest);
                         }};
    return r;
}

service_ipc_handler::seams service_ipc_handler::default_seams()
{
    seams s;
    s.watch_console = qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure();
    s.console = [] { return osx::get_console(); };
    s.request = [](unsigned long uid) { return jox_utils::request_monitor_register(uid); };
    s.touch = [](const std::string &path) { osx::launchd_agent_touch(path); };
    s.after = [](int64_t ms, std::function<void()> task) {
        int64_t id = 0;
        mirn::schedule_task(&id, mirn::relative_time() + ms, mirn::task_at, true,
                            mirn::runnable::make(std::move(task)));
        return id;
    };
    s.cancel = [](int64_t id) { mirn::cancel_task(id); };
    if (mirn::system_root().empty())
        s.watch_logins = [](std::function<void()> changed) -> std::shared_ptr<void> {
            return std::make_shared<platform::logind::seat_watch>(std::move(changed));
        };
    return s;
}

std::string service_ipc_handler::monitor_watch_path()
{
    return jox_utils::get_path("status/monitor");
}

service_ipc_handler::service_ipc_handler(seams s)
    : mirn::ipc(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user), endpoint_name),
      m_check(std::make_shared<check_state>(std::move(s)))
{
    if (!m_check->hooks.watch_console)
        return;
    add_dir(mirn::system_path("/dev/console"), 0);
    if (m_check->hooks.watch_logins) {
        std::weak_ptr<check_state> weak = m_check;
        m_logins = m_check->hooks.watch_logins([weak] {
            if (const std::shared_ptr<check_state> state = weak.lock())
                state->executor.post([state] { check_state::start(state); });
        });
    }
    try {
        m_check->hooks.touch(monitor_watch_path());
    } catch (...) {
    }
}

service_ipc_handler::~service_ipc_handler()
{
    stop();
}

void service_ipc_handler::stop()
{
    m_logins.reset();
    stop_notifier();
    stop_ipc();
    int64_t timer = 0;
    {
        std::lock_guard l(m_check->mutex);
        if (m_check->stopped)
            return;
        m_check->stopped = true;
        timer = m_check->timer;
    }
    if (timer > 0 && m_check->hooks.cancel)
        m_check->hooks.cancel(timer);
    // A step already running on the check's executor ends before stop
    // returns: the hooks may belong to whoever stops the handler. Every
    // later step finds the stop and calls none of them.
    mirn::semaphore done(1, 0);
    m_check->executor.post([&done] { done.post(); });
    done.wait();
}

void service_ipc_handler::changed(const std::string &)
{
    check_console_monitor();
}

void service_ipc_handler::check_console_monitor()
{
    std::shared_ptr<check_state> state = m_check;
    state->executor.post([state] { check_state::start(state); });
}

std::string service_ipc_handler::commandReceivedFrom(int socket, const std::string &request)
{
    pid_t pid = 0;
    uid_t uid = 0;
    if (!peer_credentials(socket, pid, uid)) {
        received_log().fmt_verbose("no peer credentials: request dropped");
        return std::string();
    }
    return handle(true, uid, request);
}

std::string service_ipc_handler::commandReceived(const std::string &request)
{
    return handle(false, 0, request);
}

std::string service_ipc_handler::handle(bool peer_known, uid_t peer, const std::string &request)
{
    const mirn::fmt_dbg &log = received_log();
    try {
        std::string packet = request;
        std::string command;
        int session = 0;
        mirn_packet<std::string>::pop(packet, command);
        mirn_packet<int>::pop(packet, session);
        log.fmt_verbose("command from session %1% \"%2%\"", session, command);
        if (peer_known && peer != 0 && (session < 0 || uid_t(session) != peer)) {
            log.fmt_verbose("refused \"%1%\" for session %2% from uid %3%", command, session,
                            static_cast<unsigned long long>(peer));
            return std::string();
        }
        if (command == "change_desktop") {
            std::string desktop;
            mirn_packet<std::string>::pop(packet, desktop);
            log.fmt_verbose("changing to %1%", desktop);
        } else if (command == "message" || command == "stopped") {
            if (receivers().event)
                receivers().event(session, command, packet);
        } else if (command == "monitor") {
            if (receivers().monitor)
                receivers().monitor(session);
            int pid = 0, thread = 0, tray = 0;
            mirn_packet<int>::pop(packet, pid);
            mirn_packet<int>::pop(packet, thread);
            try {
                mirn_packet<int>::pop(packet, tray);
            } catch (const mirn::exception &) {
                tray = 0; // an older monitor sends no tray field
            }
            log.fmt_verbose("monitor of session %1%: pid %2% thread %3% tray %4%", session, pid, thread, tray);
        }
    } catch (const mirn::exception &e) {
        log.fmt_verbose("exception: %1%", e.description());
    } catch (...) {
        log.fmt_verbose("exception: NA");
    }
    return std::string();
}

} // namespace jox_service
