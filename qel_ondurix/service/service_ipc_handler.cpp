#include "service_ipc_handler.h"

#include "jox_svc_mon_osx.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <osx/launchd.h>
#include <osx/osx_utils.h>

#include <platform/console/console_user.h>
#include <platform/logind/seat_watch.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/timebase.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace jox_service {

namespace {

const mirn::fmt_dbg &received_log()
{
    static const mirn::fmt_dbg log("commandReceived");
    return log;
}

// Waits on a pidfd for the end of one process; the destructor ends a wait
// that has not fired and joins its thread.
class exit_watch {
public:
    exit_watch(pid_t pid, std::function<void()> gone)
        : m_pidfd(int(::syscall(SYS_pidfd_open, pid, 0))), m_stop(::eventfd(0, EFD_CLOEXEC))
    {
        if (m_pidfd < 0 || m_stop < 0) {
            // No such process any more: it has ended already.
            if (m_pidfd < 0 && errno == ESRCH)
                gone();
            return;
        }
        m_thread = std::thread([this, gone = std::move(gone)] {
            pollfd p[2] = {{m_pidfd, POLLIN, 0}, {m_stop, POLLIN, 0}};
            int r;
            do
                r = ::poll(p, 2, -1);
            while (r < 0 && errno == EINTR);
            if (r > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP)))
                gone();
        });
    }
    ~exit_watch()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        if (m_stop >= 0)
            ::close(m_stop);
    }
    exit_watch(const exit_watch &) = delete;
    exit_watch &operator=(const exit_watch &) = delete;

private:
    int m_pidfd;
    int m_stop;
    std::thread m_thread;
};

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
    // The watched monitor of each session: its pid and its watch; under
    // `mutex`.
    std::map<long, std::pair<pid_t, std::shared_ptr<void>>> monitors;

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
    s.console_user = [](uid_t uid) {
        return platform::console::user_on_console(uid) == platform::console::on_console::yes;
    };
    s.watch_exit = [](pid_t pid, std::function<void()> gone) -> std::shared_ptr<void> {
        return std::make_shared<exit_watch>(pid, std::move(gone));
    };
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
    std::map<long, std::pair<pid_t, std::shared_ptr<void>>> watched;
    {
        std::lock_guard l(m_check->mutex);
        if (m_check->stopped)
            return;
        m_check->stopped = true;
        timer = m_check->timer;
        watched.swap(m_check->monitors);
    }
    // Each watch's thread ends here; one that fired posts to an executor
    // whose later steps find the stop.
    watched.clear();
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

bool service_ipc_handler::peer_reserved(uid_t uid) const
{
    try {
        return m_check->hooks.console_user && m_check->hooks.console_user(uid);
    } catch (...) {
        return false;
    }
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
    return handle(true, uid, pid, request);
}

std::string service_ipc_handler::commandReceived(const std::string &request)
{
    return handle(false, 0, 0, request);
}

void service_ipc_handler::watch_monitor(long session, pid_t pid)
{
    const std::shared_ptr<check_state> state = m_check;
    if (!state->hooks.watch_console || !state->hooks.watch_exit || pid <= 0)
        return;
    std::weak_ptr<check_state> weak = state;
    auto gone = [weak, session, pid] {
        const std::shared_ptr<check_state> s = weak.lock();
        if (!s)
            return;
        s->executor.post([s, session, pid] {
            std::shared_ptr<void> ended;
            {
                std::lock_guard g(s->mutex);
                auto it = s->monitors.find(session);
                if (it == s->monitors.end() || it->second.first != pid)
                    return; // a newer monitor of the session is watched
                ended = std::move(it->second.second);
                s->monitors.erase(it);
            }
            received_log().fmt_verbose("monitor %1% of session %2% is gone", static_cast<long long>(pid),
                                       static_cast<long long>(session));
            check_state::start(s);
        });
    };
    // A replaced watch ends (its thread joined) outside the lock.
    std::shared_ptr<void> replaced;
    {
        std::lock_guard l(state->mutex);
        if (state->stopped)
            return;
        auto &slot = state->monitors[session];
        if (slot.first == pid && slot.second)
            return; // the same monitor registering again
        replaced = std::move(slot.second);
        slot.first = pid;
        slot.second = state->hooks.watch_exit(pid, std::move(gone));
    }
}

std::string service_ipc_handler::handle(bool peer_known, uid_t peer, pid_t peer_pid, const std::string &request)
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
            // The process that registered is the monitor; a root caller's
            // packet names it.
            watch_monitor(session, peer_known ? peer_pid : pid_t(pid));
        }
    } catch (const mirn::exception &e) {
        log.fmt_verbose("exception: %1%", e.description());
    } catch (...) {
        log.fmt_verbose("exception: NA");
    }
    return std::string();
}

} // namespace jox_service
