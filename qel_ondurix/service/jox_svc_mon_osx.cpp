// Before Qt: the process header has a method named like Qt's emit.
#include <mirn-rpt/data/process.h>

#include "jox_svc_mon_osx.h"

#include "jox_monitor_wire.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <osx/launchd.h>
#include <osx/osx_utils.h>

#include <platform/console/console_user.h>
#include <platform/logind/logind.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/ipc.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace jox_service {

const char *const start_failed_text = "Remote computer cannot start Qel Light Client.";
const char *const consent_denied_text = "Remote desktop connection was denied by remote user.";
const char *const lock_failed_text = "Remote computer cannot lock the screen.";

namespace {

// On by default through the product's flag table.
flag::item flag_headless_background("2017-12-28 start headless process in background osx", false);

const mirn::fmt_dbg s_log("jox_svc_light");

struct table_entry {
    JOXMonitor *launcher;
    long uid;
};

std::mutex g_lock;
// Every launcher alive that has a name, by name; read and written under
// g_lock, its launchers touched only on the main thread.
std::map<std::string, JOXMonitor *> monitor_table;
// The starts a monitor accepted and has not reported on yet, by name, with
// the uid they went to.
std::map<std::string, table_entry> awaited_reports;
std::atomic<long> g_registered{0};

JOXMonitor::hooks_t default_hooks()
{
    JOXMonitor::hooks_t h;
    h.now_ms = [] { return long(mirn::relative_time()); };
    h.sleep_ms = [](long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.console = []() -> long {
        try {
            return long(osx::get_console());
        } catch (...) {
            return -1;
        }
    };
    // The login window: root's console, or the login manager's greeter or
    // lock screen on seat0. A session's own LockedHint never counts, as its
    // owner can set it without locking anything.
    h.login_window = [](long uid) {
        return uid == 0 || (uid > 0 && platform::logind::seat_lock_state() == platform::logind::lock_state::locked);
    };
    h.on_console = [](long uid) {
        return uid >= 0 && platform::console::user_on_console(uid_t(uid)) == platform::console::on_console::yes;
    };
    h.touch_watch_file = [] {
        try {
            osx::launchd_agent_touch(jox_utils::get_path("status/monitor"));
        } catch (...) {
        }
    };
    h.launchd_procedure = [] { return qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure(); };
    return h;
}

JOXMonitor::hooks_t &hooks_storage()
{
    static JOXMonitor::hooks_t h = default_hooks();
    return h;
}

// A random decimal in [1, 2^63) that no launcher alive carries; the caller
// holds g_lock.
std::string new_name_locked()
{
    for (;;) {
        const std::string bytes = xstd::get_random_bytes(8);
        uint64_t value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        value &= 0x7fffffffffffffffULL;
        if (!value)
            continue;
        std::string name = "monitor-" + std::to_string(value);
        if (!monitor_table.count(name))
            return name;
    }
}

// A start that runs the headless session host as the service's own child.
class headless_start : public mirn::thread {
public:
    headless_start(JOXMonitor *launcher, std::string path, std::string line)
        : mirn::thread(true, std::string(), 0), m_launcher(launcher), m_path(std::move(path)), m_line(std::move(line))
    {}

protected:
    void run() override
    {
        try {
            // The process class reports an exec that failed as a killed
            // child, which would read as a started host.
            if (::chmod(m_path.c_str(), 0755) != 0 || ::access(m_path.c_str(), X_OK) != 0)
                throw mirn::exception::function("start");
            std::vector<std::string> args;
            mirn::parse_cmdline(m_line, args, false);
            for (std::string &arg : args) {
                // addArg wrapped an argument holding a double quote in
                // single quotes; those two go again.
                const size_t first = arg.find('\'');
                if (first != std::string::npos && arg.find('\'', first + 1) != std::string::npos) {
                    arg.erase(first, 1);
                    arg.erase(arg.find('\''), 1);
                }
            }
            mirn::process child(m_path, args);
            s_log.fmt_verbose("started pid: %1%", child.pid());
            child.close_write();
            QMetaObject::invokeMethod(m_launcher, "setOk2", Qt::QueuedConnection);
            while (child.read([](void *, const char *, int) {}, nullptr, 0)) {
            }
            long long code = 0;
            if (child.wait(5, &code))
                s_log.fmt_verbose("exit code: %1%", code);
        } catch (const mirn::exception &e) {
            s_log.fmt_verbose("error running: %1%", e.description());
        } catch (...) {
            s_log.fmt_verbose("error running: NA");
        }
        QMetaObject::invokeMethod(m_launcher, "deleteLater", Qt::QueuedConnection);
        s_log.fmt_verbose("light done");
    }

private:
    JOXMonitor *m_launcher;
    std::string m_path;
    std::string m_line;
};

} // namespace

void console_waiter::read_console()
{
    console_uid = -1;
    console_uid = JOXMonitor::hooks().console();
    login_window = console_uid >= 0 && JOXMonitor::hooks().login_window(console_uid);
}

bool console_waiter::step()
{
    JOXMonitor::hooks_t &h = JOXMonitor::hooks();
    if (started_at == 0) {
        started_at = h.now_ms();
        read_console();
        return true;
    }
    if (h.now_ms() - started_at > limit_ms) {
        read_console();
        return false;
    }
    h.touch_watch_file();
    h.sleep_ms(400);
    read_console();
    return true;
}

bool console_waiter::send(const std::string &packet)
{
    if (console_uid < 0)
        return false;
    std::string reply;
    const bool sent = mirn::ipc::sendCommandEx(jox_utils::monitor_pipe_name(static_cast<unsigned long>(console_uid)),
                                               packet, mirn::ipc::none, &reply, console_uid);
    s_log.fmt_verbose("got %1%", reply);
    delivered = sent;
    return sent && reply == "ok";
}

JOXMonitor::hooks_t &JOXMonitor::hooks()
{
    return hooks_storage();
}

void JOXMonitor::reset_hooks()
{
    hooks_storage() = default_hooks();
}

size_t JOXMonitor::table_size()
{
    std::lock_guard<std::mutex> l(g_lock);
    return awaited_reports.size();
}

JOXMonitor::JOXMonitor(QByteArray bytes) : QtUtils::QelLight(std::move(bytes)), result(QString::fromUtf8(start_failed_text))
{
    connect(this, &QtUtils::QelLight::code, this, &JOXMonitor::setOk2);
}

JOXMonitor::~JOXMonitor()
{
    s_log.fmt_verbose("closing light process monitor");
    Q_EMIT done(result);
    if (!name.empty()) {
        std::lock_guard<std::mutex> l(g_lock);
        auto it = awaited_reports.find(name);
        if (it != awaited_reports.end() && it->second.launcher == this)
            awaited_reports.erase(it);
        auto live = monitor_table.find(name);
        if (live != monitor_table.end() && live->second == this)
            monitor_table.erase(live);
    }
}

void JOXMonitor::setOk2()
{
    result.clear();
}

bool JOXMonitor::consent_question() const
{
    auto it = options.find("notify_show");
    return it != options.end() && it->second == "true";
}

void JOXMonitor::start(long session, const options_t &opts)
{
    s_log.fmt_verbose("starting qellight in %1%", session);
    options = opts;
    QtUtils::QelLight::start();
}

void JOXMonitor::start_exe(long session, const std::string &path, const options_t &opts)
{
    s_log.fmt_verbose("sending start process in %1%", session);
    if (flag_headless_background.enabled() && args.contains(QStringLiteral("--on-connect \"main?headless=true\""))) {
        (new headless_start(this, path, args.toStdString()))->detach(mirn::thread::normal);
        return;
    }
    options = opts;
    if (!startProcess(QFileInfo(QString::fromStdString(path)), args)) {
        if (qel_jox::flag_improve_monitor_starting.enabled()) {
            deleteLater();
            s_log.fmt_verbose("failed to start executable");
        }
    }
}

bool JOXMonitor::startProcess(const QFileInfo &file, const QString &arguments)
{
    hooks_t &h = hooks();
    const std::string path = QDir::toNativeSeparators(file.absoluteFilePath()).toStdString();
    ::chmod(path.c_str(), 0755);
    long console = h.console();
    if (console < 0) {
        // Any local user can register a monitor: the last one stands in
        // for an unreadable console only when its user is known to be at
        // the console, else nobody gets the start.
        const long registered = g_registered.load();
        if (h.on_console(registered))
            console = registered;
        else
            s_log.fmt_verbose("registered monitor %1% is not the console's", registered);
    }
    s_log.fmt_verbose("starting %1%", console);
    {
        std::lock_guard<std::mutex> l(g_lock);
        if (name.empty()) {
            name = new_name_locked();
            monitor_table[name] = this;
        }
    }
    const std::string packet = monitor_wire::start_packet(options, name,
                                                          monitor_wire::command_line(path, arguments.toStdString()));
    bool ok = false;
    long target = console;
    // The monitor may report before its reply to "start" is read here: the
    // start is in the table while it is being sent, and leaves it again
    // when the send fails.
    // A downloaded program runs as the user of the monitor it goes to: the
    // files of its launch become that user's before the monitor is asked.
    auto hand_over = [&](long uid) {
        if (handOver(uid))
            return true;
        s_log.fmt_verbose("cannot hand the launch over to %1%", uid);
        return false;
    };
    auto record = [&](long uid) {
        std::lock_guard<std::mutex> l(g_lock);
        awaited_reports[name] = table_entry{this, uid};
    };
    auto unrecord = [&] {
        std::lock_guard<std::mutex> l(g_lock);
        auto it = awaited_reports.find(name);
        if (it != awaited_reports.end() && it->second.launcher == this)
            awaited_reports.erase(it);
    };
    auto deliver = [&](long uid) {
        if (uid < 0 || !hand_over(uid))
            return false;
        record(uid);
        const bool sent = mirn::ipc::sendCommandEx(jox_utils::monitor_pipe_name(static_cast<unsigned long>(uid)),
                                                   packet, mirn::ipc::none, nullptr, uid);
        if (!sent)
            unrecord();
        return sent;
    };
    if (!h.launchd_procedure()) {
        try {
            ok = deliver(console);
        } catch (const mirn::exception &e) {
            mirn::fmt_dbg("startProcess").fmt_verbose("WARNING: $1$", e.description());
            ok = false;
        }
    } else if (qel_jox::flag_improve_monitor_starting.enabled()) {
        auto it = options.find("lock_computer");
        const bool lock = it != options.end() && it->second == "true";
        bool failed = false;
        if (lock) {
            console_waiter w(5000);
            for (;;) {
                if (!w.step()) {
                    s_log.fmt_verbose("cannot lock computer");
                    failed = true;
                    break;
                }
                s_log.fmt_verbose("locking %1%", w.console_uid);
                if (w.login_window) {
                    s_log.fmt_verbose("already locked");
                    break;
                }
                if (w.console_uid > 0) {
                    if (w.send(monitor_wire::lock_packet()))
                        break;
                    // The monitor tried and could not: waiting brings no
                    // login window.
                    if (w.delivered) {
                        s_log.fmt_verbose("lock refused");
                        lock_refused();
                        failed = true;
                        break;
                    }
                }
            }
            if (!failed) {
                s_log.fmt_verbose("waiting for stable monitor");
                console_waiter s(15000);
                const std::string ping = monitor_wire::ping_packet();
                long stable_since = 0;
                bool previous_zero = false;
                for (;;) {
                    if (!s.step()) {
                        s_log.fmt_verbose("monitor is not stable");
                        failed = true;
                        break;
                    }
                    const bool zero = s.send(ping) && s.login_window;
                    const long now = h.now_ms();
                    if (zero && previous_zero) {
                        if (now - stable_since >= 2001)
                            break;
                    } else {
                        stable_since = now;
                    }
                    previous_zero = zero;
                }
            }
        }
        if (!failed) {
            console_waiter w(5000);
            bool last = false;
            for (;;) {
                if (!w.step())
                    break;
                s_log.fmt_verbose("session %1%", w.console_uid);
                if (lock && !w.login_window) {
                    s_log.fmt_verbose("waiting for locked session ...");
                    continue;
                }
                if (w.console_uid < 0 || !hand_over(w.console_uid))
                    continue;
                record(w.console_uid);
                last = w.send(packet);
                if (last) {
                    target = w.console_uid;
                    break;
                }
                unrecord();
            }
            ok = last;
        }
    } else {
        try {
            ok = deliver(console);
            if (!ok)
                throw mirn::exception::function("sendCommand");
        } catch (const mirn::exception &e) {
            s_log.fmt_verbose("ipc not available: %1%", e.description());
            h.touch_watch_file();
            h.sleep_ms(200);
            try {
                ok = deliver(console);
            } catch (const mirn::exception &) {
                ok = false;
            }
        }
    }
    std::optional<report> early;
    {
        std::lock_guard<std::mutex> l(g_lock);
        m_start_state = ok ? start_taken : start_refused;
        early.swap(m_early_report);
    }
    // A report that came in while the start was being sent counts now.
    if (ok && early)
        QMetaObject::invokeMethod(this, [this, r = *early] { stopped(r.exit_code, r.message); }, Qt::QueuedConnection);
    if (ok) {
        target_uid = target;
        if (consent_question())
            QMetaObject::invokeMethod(this, [this] { arm_report_timeout(); }, Qt::QueuedConnection);
    }
    return ok;
}

void JOXMonitor::lock_refused()
{
    // Queued ahead of the deletion that follows the failed start.
    QMetaObject::invokeMethod(this, [this] { result = QString::fromUtf8(lock_failed_text); }, Qt::QueuedConnection);
}

void JOXMonitor::arm_report_timeout()
{
    // A question the monitor never reports on (it died, or the report was
    // lost) would leave the operator waiting for ever: it counts as refused
    // once the monitor's own time-out and a margin have passed.
    long seconds = 0;
    auto it = options.find("notify_timeout");
    if (it != options.end())
        seconds = std::atol(it->second.c_str());
    seconds = std::min(120L, std::max(10L, seconds));
    const long ms = seconds * 1000 + 4000 + hooks().report_margin_ms;
    QTimer::singleShot(int(std::min<long>(ms, 3600000L)), this, [this] {
        {
            std::lock_guard<std::mutex> l(g_lock);
            auto entry = awaited_reports.find(name);
            if (entry == awaited_reports.end() || entry->second.launcher != this)
                return; // the report is on its way to the main thread
            awaited_reports.erase(entry);
        }
        s_log.fmt_verbose("no report for %1%", name);
        result = QString::fromUtf8(consent_denied_text);
        deleteLater();
    });
}

void JOXMonitor::stopped(int exit_code, const QString &message)
{
    // A report can overtake the reply to "start": it counts once the start
    // is known to be taken, and never for a start that failed.
    {
        std::lock_guard<std::mutex> l(g_lock);
        const int state = m_start_state.load();
        if (state == start_refused)
            return;
        // Kept until startProcess knows the outcome of its send.
        if (state == start_sending) {
            m_early_report = report{exit_code, message};
            return;
        }
    }
    if (consent_question())
        result = exit_code == 1 && message.isEmpty() ? QString() : QString::fromUtf8(consent_denied_text);
    else if (exit_code == -1 && message.isEmpty())
        result = QString::fromUtf8(start_failed_text);
    else
        result = message;
    deleteLater();
}

void JOXMonitor::checkEvent(long session, const std::string &command, const std::string &packet)
{
    if (packet.empty())
        return;
    s_log.fmt_verbose("checkEvent %1% - %2%", command, session);
    if (command != "stopped")
        return;
    std::string report_name, message;
    int exit_code = 0;
    monitor_wire::pop_stopped_rest(packet, report_name, exit_code, message);
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto it = awaited_reports.find(report_name);
        if (it == awaited_reports.end())
            return;
        // Only the monitor the start went to may end it: a report from
        // another user's session is not that user's answer.
        if (it->second.uid != session) {
            s_log.fmt_verbose("ignoring report for %1% from session %2%", report_name, session);
            return;
        }
        awaited_reports.erase(it);
    }
    s_log.fmt_verbose("got %1% - %2%", exit_code, message);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    const QString text = QString::fromStdString(message);
    QMetaObject::invokeMethod(
        app,
        [report_name, exit_code, text] {
            JOXMonitor *launcher = nullptr;
            {
                std::lock_guard<std::mutex> l(g_lock);
                auto live = monitor_table.find(report_name);
                if (live != monitor_table.end())
                    launcher = live->second;
            }
            // Launchers are deleted on this thread only, so one found
            // alive stays alive here.
            if (launcher)
                launcher->stopped(exit_code, text);
        },
        Qt::QueuedConnection);
}

void register_monitor(long session)
{
    g_registered = session;
}

long registered_monitor_session()
{
    return g_registered.load();
}

bool is_console_session(long)
{
    return false;
}

} // namespace jox_service
