#pragma once
// service_ipc_handler: the root service's local endpoint "qel_ondurix",
// through which the session monitors register and report the programs they
// ran, and the console-monitor check that makes sure the console user's
// session has a monitor.
//
// Endpoint guarantees:
// - Every local user may connect (socket 0666); each request is a packet
//   whose last pushed value is the command (string), then the session id
//   (int). A message is acted on only when the connecting process (by
//   SO_PEERCRED) is root or runs as the uid that the session id names;
//   any other is logged with its command and session id and has no effect.
//   So the session id the receivers get is always a verified one.
// - Commands: "monitor" (receivers().monitor, then the monitor's pid,
//   thread id and, when present, the tray's pid are logged), "stopped" and
//   "message" (receivers().event with the rest of the packet unchanged),
//   "change_desktop" (logged), "hello" and anything else (nothing). The
//   reply is the empty string in every case, also for a request that is no
//   packet ("exception: ..." is logged).
// - Requests arrive on the endpoint's accept thread, one at a time; the
//   receivers run there and must be safe on it.
// - The console user keeps room of its own among the connections of users
//   other than root, so idle connections of other accounts never shut its
//   monitor out.
//
// Console-monitor check (only with watch_console): the owner of
// "<root>/dev/console" is watched, and on a real machine (no system root)
// also the login manager's seats and sessions, as a console login changes
// no file there; a change starts one attempt sequence unless one is going
// on. An attempt asks the console user's monitor to
// register; until one accepts, the watch file "<runtime>/status/monitor" is
// touched and the next attempt follows 300 ms later. Every step runs on one
// queued executor over the scheduler pool, one at a time. The handler is
// also touched once at construction.
// The monitor that registers last for each uid is watched (by the process
// that sent the registration); when it ends, the same attempt sequence
// starts, so a console user's monitor that died is started again through
// the watch file within about a second, whatever killed it.
//
// Lifetime: made with mirn::ipc::create<service_ipc_handler>(); the
// constructor throws when the endpoint cannot be made. stop() (and the
// destructor) stops the endpoint and the watcher and cancels a pending
// attempt; it returns once a step already running has ended, so no hook is
// called after it (stop must not be called from a hook).
#include <mirn-rpt/data/fs_notifier.h>
#include <mirn-rpt/data/ipc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

namespace jox_service {

class service_ipc_handler : public mirn::ipc, public mirn::fs_notifier {
public:
    // Where accepted messages go: jox_service::register_monitor and
    // jox_service::JOXMonitor::checkEvent (jox_svc_mon_osx.h); tests
    // replace them before the handler is made.
    struct receivers_t {
        std::function<void(long session)> monitor;
        std::function<void(long session, const std::string &command, const std::string &rest)> event;
    };
    static receivers_t &receivers();

    // The calls out of the console check, replaced by tests (a clock of
    // their own in `after`).
    struct seams {
        bool watch_console = false;                         // flag 1246 on 10.10 and later
        std::function<uint32_t()> console;                  // osx::get_console(); throws when unknown
        std::function<bool(unsigned long uid)> request;     // jox_utils::request_monitor_register
        std::function<void(const std::string &path)> touch; // osx::launchd_agent_touch
        // Runs `task` `ms` from now; returns an id for `cancel`.
        std::function<int64_t(int64_t ms, std::function<void()> task)> after;
        std::function<void(int64_t id)> cancel;
        // Watches the login manager's seats and sessions, calling `changed`
        // on a thread of its own until what it returns is destroyed; unset
        // under a system root.
        std::function<std::shared_ptr<void>(std::function<void()> changed)> watch_logins;
        // Calls `gone` once, on a thread of its own, when process `pid`
        // ends (at once when it runs no more), until what it returns is
        // destroyed.
        std::function<std::shared_ptr<void>(pid_t pid, std::function<void()> gone)> watch_exit;
        // Whether `uid` is the console user's, who keeps a share of the
        // endpoint's connections that other accounts cannot take; asked on
        // the accept thread, so it must not wait.
        std::function<bool(uid_t uid)> console_user;
    };
    static seams default_seams();

    static constexpr const char *endpoint_name = "qel_ondurix";
    static constexpr int64_t attempt_pause_ms = 300;

    explicit service_ipc_handler(seams s = default_seams());
    ~service_ipc_handler() override;

    std::string commandReceivedFrom(int socket, const std::string &request) override;
    // A request with no peer to check (root's own call).
    std::string commandReceived(const std::string &request) override;
    void changed(const std::string &key) override;
    bool peer_reserved(uid_t uid) const override;

    // Starts an attempt sequence unless one is going on (posts to the
    // executor).
    void check_console_monitor();
    // Stops the endpoint, the watcher and the attempts; later calls do
    // nothing.
    void stop();

    // The watch file the attempts touch.
    static std::string monitor_watch_path();

    struct check_state;

private:
    std::string handle(bool peer_known, uid_t peer, pid_t peer_pid, const std::string &request);
    void watch_monitor(long session, pid_t pid);
    std::shared_ptr<check_state> m_check;
    std::shared_ptr<void> m_logins;
};

} // namespace jox_service
