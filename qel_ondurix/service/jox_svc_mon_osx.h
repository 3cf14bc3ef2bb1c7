#pragma once
// jox_service::JOXMonitor: one start of a program in the graphical session
// of the console user, made by the root service through that user's
// monitor ("start" over local IPC), or, for a headless session host, as a
// background child of the service itself.
//
// Guarantees:
// - `done(QString)` is emitted exactly once, by the destructor: an empty
//   text means the start succeeded (or the local user consented), anything
//   else is the text to report. The launcher deletes itself at the end of
//   its start; the caller keeps no reference.
// - "start" (which carries the session code) only goes to an endpoint that
//   runs as the console uid it addresses or as root; "lock" and "ping" the
//   same.
// - Each start has a name "monitor-" and a random 63-bit decimal, unique
//   among the launchers alive. A "stopped" report ends a start only when it
//   names it and its session number (which the service's endpoint checked
//   against the sender's uid) is the uid the start went to.
// - Outcome of a report: a consent question (option "notify_show" "true")
//   counts as consent only with exit code 1 and an empty message; any other
//   report, or none within the question's time-out and a margin, gives
//   "Remote desktop connection was denied by remote user.". A program start
//   reported with exit code -1 and no message (nothing ran) gives "Remote
//   computer cannot start Qel Light Client."; otherwise the message.
// - checkEvent and register_monitor may be called from any thread (the
//   service endpoint's); the table of starts is guarded by one lock, and a
//   report reaches its launcher only on the main thread, where `result` is
//   read and written and where the launcher is deleted.
// - Waiting for a monitor touches the monitor watch file every 400 ms;
//   the waits are bounded (5 s lock, 15 s stable monitor, 5 s start) and
//   run on the hooks' clock. A monitor that answers "lock" with anything
//   but "ok" ends the start at once with lock_failed_text.
#include <QtUtils/qtutils_qellight.h>

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace jox_service {

extern const char *const start_failed_text;   // "Remote computer cannot start Qel Light Client."
extern const char *const consent_denied_text; // "Remote desktop connection was denied by remote user."
extern const char *const lock_failed_text;    // "Remote computer cannot lock the screen."

// The waits of startProcess: a start attempt that wants the monitor of the
// console user.
struct console_waiter {
    long started_at = 0; // relative ms; 0: not started yet
    long limit_ms = 0;
    long console_uid = -1;
    // The console shows the login window: uid 0, or the console user's
    // session is locked (where the login manager locks it in place).
    bool login_window = false;
    // Whether the last send reached a monitor, whatever it answered.
    bool delivered = false;

    explicit console_waiter(long limit) : limit_ms(limit) {}
    // False once the limit has passed; else touches the watch file (not on
    // the first round), waits 400 ms and reads the console again.
    bool step();
    // The packet to the console uid's monitor; true only on the reply "ok".
    bool send(const std::string &packet);
    void read_console();
};

class JOXMonitor : public QtUtils::QelLight {
    Q_OBJECT
public:
    using options_t = std::map<std::string, std::string>;

    // Empty bytes: an installed program started by path (start_exe).
    explicit JOXMonitor(QByteArray program);
    ~JOXMonitor() override;

    // The program bytes through the launcher's thread.
    void start(long session, const options_t &options);
    // The installed program at `path`.
    void start_exe(long session, const std::string &path, const options_t &options);
    bool startProcess(const QFileInfo &file, const QString &arguments) override;

    // A message of a monitor, from the service's endpoint (any thread).
    static void checkEvent(long session, const std::string &command, const std::string &packet);

    // Time, sleeping, the console and the watch file: tests replace them.
    struct hooks_t {
        std::function<long()> now_ms;                  // mirn::relative_time
        std::function<void(long ms)> sleep_ms;         // a plain sleep
        std::function<long()> console;                 // osx::get_console, -1 on error
        std::function<bool(long uid)> login_window;    // uid 0 or the seat's greeter
        std::function<bool(long uid)> on_console;      // that user is known to be at the console
        std::function<void()> touch_watch_file;        // osx::launchd_agent_touch
        std::function<bool()> launchd_procedure;       // the launchd start-procedure switch
        // How long a consent question may stay without a report beyond its
        // own time-out; ms.
        long report_margin_ms = 15000;
    };
    static hooks_t &hooks();
    static void reset_hooks();
    // Starts the monitor accepted and not yet reported (tests).
    static size_t table_size();

    std::string name;
    options_t options;
    QString result;
    // The console uid "start" went to; -1 before.
    long target_uid = -1;

Q_SIGNALS:
    void done(QString result);

public Q_SLOTS:
    void setOk2();

private:
    // On the main thread: the report for this start.
    void stopped(int exit_code, const QString &message);
    bool consent_question() const;
    void arm_report_timeout();
    enum { start_sending, start_taken, start_refused };
    std::atomic<int> m_start_state{start_sending};
    struct report {
        int exit_code;
        QString message;
    };
    // A report that arrived before the send of "start" had ended; under the
    // table's lock.
    std::optional<report> m_early_report;
    // From the thread that sends: the lock was refused.
    void lock_refused();
};

// The monitor that registered last (0 until one does).
void register_monitor(long session);
long registered_monitor_session();
// Always false on this platform.
bool is_console_session(long session);

} // namespace jox_service
