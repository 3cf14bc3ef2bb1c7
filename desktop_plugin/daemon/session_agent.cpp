#include "session_agent.h"

#include "agent_channel.h"
#include "console_session.h"
#include "installation.h"

#include <platform/runloop/run_loop.h>
#include <platform/workspace/workspace.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace daemon_impl {

namespace {

std::atomic<bool> g_accept_own_uid{false};

constexpr auto reconnect_after = std::chrono::milliseconds(2000);

// One connection to the registry; written to only under the agent lock.
struct servant {
    int fd = -1;
    std::atomic<bool> done{false};
    std::mutex runs_mutex;
    std::condition_variable runs_ended;
    int runs = 0;
};

// The agent's state: the current servant, the session-bound children by
// pid with their handles, and whether the session is on the console.
struct agent_state {
    std::mutex lock;
    std::shared_ptr<servant> current;
    std::map<int, int> bound;
    bool on_console = false;
};

agent_state &state()
{
    static agent_state *s = new agent_state;
    return *s;
}

// Sends one report; throws "write" once the registry has gone.
void send(servant &s, const std::string &message)
{
    if (s.done)
        throw mirn::exception::function("write");
    std::lock_guard l(state().lock);
    if (s.done)
        throw mirn::exception::function("write_");
    agent_channel::write_frame(s.fd, message);
}

void send_console(const std::shared_ptr<servant> &s)
{
    if (!s)
        return;
    bool on = false;
    {
        std::lock_guard l(state().lock);
        on = state().on_console;
    }
    try {
        send(*s, agent_channel::console_message(on));
    } catch (const mirn::exception &) {
    }
}

void run_program(const std::shared_ptr<servant> &s, const agent_channel::run_request &r)
{
    const mirn::fmt_dbg log("servant");
    log.fmt_verbose("running: %1% exe: %2%", r.key, r.program);
    int pid = -1;
    int code = -1;
    bool report = true;
    try {
        mirn::process child(r.program, r.args);
        pid = child.pid();
        if (pid <= 0)
            throw mirn::exception("cannot start");
        send(*s, agent_channel::pid_message(r.key, pid));
        log.fmt_verbose("started pid: %1%", pid);
        if (r.session_bound) {
            // Our own child: its pid cannot be reused before we reap it. A
            // session that left the console while the program started has
            // no later notice to end it: it ends now.
            const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
            std::lock_guard l(state().lock);
            state().bound[pid] = handle;
            if (!state().on_console && handle >= 0) {
                log.fmt_verbose("not on console, ending pid: %1%", pid);
                ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
            }
        }
        child.close_write();
        std::string chunk;
        while (child.read(&mirn::process::string_reader, &chunk, 0)) {
            if (!chunk.empty())
                send(*s, agent_channel::output_message(r.key, chunk));
            chunk.clear();
        }
        long long exit_code = -1;
        if (child.wait(5, &exit_code))
            code = int(exit_code);
    } catch (const mirn::exception &e) {
        log.fmt_verbose("error running: %1%", e.description());
        report = !s->done;
        code = -1;
    } catch (...) {
        log.fmt_verbose("error running: NA");
        code = -1;
    }
    if (report) {
        try {
            send(*s, agent_channel::exit_message(r.key, code));
            log.fmt_verbose("exit: %1% code: %2%", r.key, code);
        } catch (const mirn::exception &) {
        }
    }
    if (r.session_bound && pid != -1) {
        std::lock_guard l(state().lock);
        const auto it = state().bound.find(pid);
        if (it != state().bound.end()) {
            if (it->second >= 0)
                ::close(it->second);
            state().bound.erase(it);
        }
    }
}

void serve_once(const std::string &name)
{
    const mirn::fmt_dbg log("servant");
    std::string path;
    int fd = -1;
    if (!mirn::ipc_priv::init_ipc_socket(path, name, false, fd, false, false)) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        errno = e;
        log.fmt_verbose("failed to open socket: %1%", mirn::exception::system_error("run", "socket").description());
        return;
    }
    log.fmt_verbose("opened ipc to daemon: %1%", path);
    // Run requests come whenever the service has one: no read time-out.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    auto s = std::make_shared<servant>();
    s->fd = fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool trusted = false;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        log.fmt_verbose("checking uid: %1%", static_cast<unsigned long long>(cred.uid));
        trusted = cred.uid == 0 || (g_accept_own_uid && cred.uid == ::getuid());
    }
    if (trusted) {
        {
            std::lock_guard l(state().lock);
            state().current = s;
        }
        send_console(s);
        std::string frame;
        while (agent_channel::read_frame(fd, frame)) {
            agent_channel::run_request r;
            try {
                r = agent_channel::parse_run(frame);
            } catch (const mirn::exception &e) {
                log.fmt_verbose("bad run request: %1%", e.description());
                continue;
            }
            {
                std::lock_guard l(s->runs_mutex);
                ++s->runs;
            }
            std::thread([s, r] {
                run_program(s, r);
                std::lock_guard l(s->runs_mutex);
                if (--s->runs == 0)
                    s->runs_ended.notify_all();
            }).detach();
        }
        s->done = true;
        log.fmt_verbose("done");
        {
            std::lock_guard l(state().lock);
            if (state().current == s)
                state().current.reset();
        }
        std::unique_lock l(s->runs_mutex);
        s->runs_ended.wait(l, [&] { return s->runs == 0; });
    }
    std::lock_guard l(state().lock);
    ::close(fd);
    s->fd = -1;
}

void on_session_notice(platform::workspace::session_notice notice)
{
    const int k = int(notice);
    mirn::fmt_dbg("agent").fmt_verbose("session switch in: %1%", k);
    std::shared_ptr<servant> current;
    {
        std::lock_guard l(state().lock);
        state().on_console = k == 1;
        if (!state().on_console)
            for (const auto &[pid, handle] : state().bound)
                if (handle >= 0)
                    ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        current = state().current;
    }
    send_console(current);
}

// "kvsc_agent_<uid>.out" in the shared temporary folder; while someone
// else holds that name the log itself moves to a private one and says so.
std::string agent_log_path()
{
    return mirn::system_path("/tmp") + "/kvsc_agent_" + std::to_string(::getuid()) + ".out";
}

} // namespace

void agent_accepts_own_uid(bool on)
{
    g_accept_own_uid = on;
}

int agent_main()
{
    const std::string log_path = agent_log_path();
    mirn::fmt_dbg("agent").fmt_verbose("logging to %1%", log_path);
    // The line belongs to the launcher's log, which the switch leaves.
    mirn::errlog::wait_for_flush();
    mirn::errlog::set_log_file(log_path);
    mirn::fmt_dbg("agent").fmt_verbose("--- starting %1% ---", static_cast<long long>(::getpid()));
    {
        std::lock_guard l(state().lock);
        state().on_console = running_as_console_user();
    }
    platform::workspace::install_user_session_handler(&on_session_notice);
    std::string description;
    const std::string name = daemon_service::installation::get().service_name(description) + "_hlp";
    std::thread([name] {
        for (;;) {
            serve_once(name);
            std::this_thread::sleep_for(reconnect_after);
        }
    }).detach();
    platform::runloop::run_main();
    return 0;
}

} // namespace daemon_impl
