// The monitor launcher: the messages to and from the session monitor, the
// waits for a reachable monitor on a test clock, the "stopped" reports with
// their sender rule and outcomes, and the headless background start.
#include "monitor_stub.h"
#include "notification_lines.h"
#include "qt_app.h"
#include "shell_root.h"

#include <qel_ondurix/service/jox_monitor_wire.h>
#include <qel_ondurix/service/jox_svc_mon_osx.h>

#include <platform/logind/logind.h>
#include <platform/logind/testing/private_logind.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using jox_service::JOXMonitor;
namespace wire = jox_service::monitor_wire;

std::string wire_hex(const std::string &bytes)
{
    return ondurix_test::hex_of(bytes);
}

void launcher_flag(const char *description, bool on)
{
    flag::item_api *item = mirn_flag_init_system()->find(description);
    ASSERT_NE(item, nullptr) << description;
    item->set(false, on);
}

TEST(MonitorWire, PacketsAreTheMonitorsBytes)
{
    struct row {
        const char *what;
        std::string bytes;
        const char *hex;
    };
    const row rows[] = {
        {"ping", wire::ping_packet(), "70696e670401"},
        {"lock", wire::lock_packet(), "6c6f636b0401"},
        // options {a: b}, true, name, command line, "start"
        {"start", wire::start_packet({{"a", "b"}}, "m-1", "\"/p\" -x"),
         "610101620101010154" "6d2d310301" "222f702220 2d780701" "73746172740501"},
        // message, exit code -1, name, session 501, "stopped"
        {"stopped", wire::stopped_packet({501, "m-1", -1, "no"}),
         "6e6f0201" "0181" "6d2d310301" "f50102" "73746f707065640701"},
    };
    for (const row &r : rows) {
        std::string want = r.hex;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(wire_hex(r.bytes), want) << r.what;
    }
    EXPECT_EQ(wire::command_line("/a b/QelLightFast", "--x"), "\"/a b/QelLightFast\" --x");
}

TEST(MonitorWire, StoppedReadsBackAndShortPacketsThrow)
{
    std::string packet = wire::stopped_packet({501, "monitor-7", 1, "msg"});
    std::string command, name, message;
    long session = 0;
    int code = 0;
    wire::pop_command_session(packet, command, session);
    wire::pop_stopped_rest(packet, name, code, message);
    EXPECT_EQ(command, "stopped");
    EXPECT_EQ(session, 501);
    EXPECT_EQ(name, "monitor-7");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(message, "msg");
    std::string only_name;
    mirn_packet<std::string>::push(only_name, std::string("monitor-7"));
    EXPECT_THROW(wire::pop_stopped_rest(only_name, name, code, message), mirn::exception);
    const wire::start_request start = wire::parse_start(wire::start_packet({{"k", "v"}}, "n", "\"/p\""));
    EXPECT_EQ(start.command_line, "\"/p\"");
    EXPECT_EQ(start.name, "n");
    EXPECT_TRUE(start.flag);
    EXPECT_EQ(start.options.at("k"), "v");
}

using ondurix_test::monitor_stub;

class MonitorLauncher : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        ondurix_test::qt_app();
        launcher_flag("2018-08-27 improve monitor starting on osx", true);
        launcher_flag("2017-12-28 start headless process in background osx", true);
        JOXMonitor::hooks_t &h = JOXMonitor::hooks();
        h.now_ms = [this] { return now.load(); };
        h.sleep_ms = [this](long ms) { now += ms; };
        h.console = [this] { return console.load(); };
        h.touch_watch_file = [this] { ++touches; };
        h.launchd_procedure = [] { return true; };
    }
    void TearDown() override
    {
        // Starts that no report ended go with the test.
        for (const QPointer<JOXMonitor> &m : launched)
            delete m.data();
        JOXMonitor::reset_hooks();
        shell_root::TearDown();
    }
    // A launcher started by path whose done(QString) lands in `results`.
    JOXMonitor *launch(const JOXMonitor::options_t &options = {}, const std::string &path = "/bin/true")
    {
        auto *m = new JOXMonitor(QByteArray());
        const int index = int(results.size());
        results.push_back(std::make_shared<std::optional<QString>>());
        auto slot = results.back();
        QObject::connect(m, &JOXMonitor::done, [slot](const QString &text) { *slot = text; });
        (void)index;
        launched.emplace_back(m);
        m->start_exe(7, path, options);
        return m;
    }
    static std::string rest_of(long session, const std::string &name, int code, const std::string &message)
    {
        std::string packet = wire::stopped_packet({session, name, code, message}), command;
        long s = 0;
        wire::pop_command_session(packet, command, s);
        return packet;
    }
    // The report as the service's endpoint hands it on, from its own thread.
    static void report(long session, const std::string &name, int code, const std::string &message)
    {
        std::thread([=] { JOXMonitor::checkEvent(session, "stopped", rest_of(session, name, code, message)); }).join();
    }
    bool ended(size_t i) { return ondurix_test::run_until([&] { return results[i]->has_value(); }, 10000); }

    std::atomic<long> now{1000};
    std::atomic<long> console{501};
    std::atomic<int> touches{0};
    std::vector<std::shared_ptr<std::optional<QString>>> results;
    std::vector<QPointer<JOXMonitor>> launched;
};

TEST_F(MonitorLauncher, AStartGoesToTheConsoleUsersMonitorAndItsReportEndsIt)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    JOXMonitor *m = launch({{"session", "42"}});
    EXPECT_EQ(user->seen(), std::vector<std::string>{"start"});
    ASSERT_EQ(user->names.size(), 1u);
    const std::string name = user->names[0];
    EXPECT_EQ(m->name, name);
    EXPECT_EQ(name.rfind("monitor-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
    EXPECT_LE(name.size(), 8u + 19u);
    EXPECT_EQ(JOXMonitor::table_size(), 1u);
    report(501, name, 0, "");
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString());
    EXPECT_EQ(JOXMonitor::table_size(), 0u);
}

// The sender rule and the two kinds of start: a consent question needs
// exit code 1 and no message; a program start that never ran fails.
TEST_F(MonitorLauncher, ReportOutcomes)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    const QString failed = QString::fromUtf8(jox_service::start_failed_text);
    const QString denied = QString::fromUtf8(jox_service::consent_denied_text);
    struct row {
        bool question;
        int code;
        const char *message;
        QString result;
    };
    const row rows[] = {
        {true, 1, "", QString()},       {true, 0, jox_service::consent_denied_text, denied},
        {true, -1, "", denied},         {true, 1, "odd", denied},
        {true, 2, "", denied},          {false, -1, "", failed},
        {false, 0, "", QString()},      {false, 3, "", QString()},
        {false, -1, "why", "why"},
    };
    size_t i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(i);
        JOXMonitor::options_t options;
        if (r.question)
            options = {{"notify_show", "true"}, {"notify_timeout", "30"}};
        launch(options);
        ASSERT_EQ(user->names.size(), i + 1);
        report(501, user->names[i], r.code, r.message);
        ASSERT_TRUE(ended(i));
        EXPECT_EQ(**results[i], r.result);
        ++i;
    }
}

TEST_F(MonitorLauncher, OnlyTheAddressedSessionEndsItsOwnStart)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    launch({{"notify_show", "true"}});
    launch({{"notify_show", "true"}});
    ASSERT_EQ(user->names.size(), 2u);
    EXPECT_NE(user->names[0], user->names[1]);
    // Another user's monitor, a guessed name and an empty packet change
    // nothing.
    report(502, user->names[0], 1, "");
    report(501, "monitor-1", 1, "");
    JOXMonitor::checkEvent(501, "stopped", "");
    JOXMonitor::checkEvent(501, "message", rest_of(501, user->names[0], 1, ""));
    EXPECT_FALSE(ondurix_test::run_until([&] { return results[0]->has_value(); }, 200));
    EXPECT_EQ(JOXMonitor::table_size(), 2u);
    report(501, user->names[1], 1, "");
    ASSERT_TRUE(ended(1));
    EXPECT_EQ(**results[1], QString());
    EXPECT_FALSE(results[0]->has_value());
    EXPECT_THROW(JOXMonitor::checkEvent(501, "stopped", std::string("\x05", 1)), mirn::exception);
    report(501, user->names[0], 1, "");
    ASSERT_TRUE(ended(0));
}

TEST_F(MonitorLauncher, AQuestionWithoutReportIsRefused)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    // The monitor's 10 s floor plus its 4 s, less all but 50 ms of margin.
    JOXMonitor::hooks().report_margin_ms = 50 - 14000;
    launch({{"notify_show", "true"}, {"notify_timeout", "1"}});
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString::fromUtf8(jox_service::consent_denied_text));
    EXPECT_EQ(JOXMonitor::table_size(), 0u);
}

TEST_F(MonitorLauncher, LockThenWaitForAStableLoginWindowMonitor)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    auto login = mirn::ipc::create<monitor_stub>(0);
    long first_zero_ping = 0;
    user->on_command = [&](const std::string &word) {
        if (word == "lock")
            console = 0;
    };
    login->on_command = [&](const std::string &word) {
        if (word == "ping" && !first_zero_ping)
            first_zero_ping = now;
    };
    launch({{"lock_computer", "true"}});
    EXPECT_EQ(user->seen(), std::vector<std::string>{"lock"});
    EXPECT_EQ(login->count("start"), 1u);
    EXPECT_GE(login->count("ping"), 6u);
    EXPECT_EQ(login->seen().back(), "start");
    ASSERT_GT(first_zero_ping, 0);
    EXPECT_GT(now - first_zero_ping, 2001);
    EXPECT_GT(touches.load(), 0);
    // Its report comes from the uid-0 monitor.
    report(501, login->names[0], 0, "");
    EXPECT_FALSE(ondurix_test::run_until([&] { return results[0]->has_value(); }, 100));
    report(0, login->names[0], 0, "");
    ASSERT_TRUE(ended(0));
}

TEST_F(MonitorLauncher, LockWhenTheLoginWindowHasTheConsoleSendsNoLock)
{
    console = 0;
    auto login = mirn::ipc::create<monitor_stub>(0);
    launch({{"lock_computer", "true"}});
    EXPECT_EQ(login->count("lock"), 0u);
    EXPECT_EQ(login->count("start"), 1u);
}

// Where the login manager locks the user's session in place, the locked
// session is the login window: the console stays the user's, and the ping
// and the start go to the user's own monitor.
TEST_F(MonitorLauncher, ALockedSessionCountsAsTheLoginWindow)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    std::atomic<bool> locked{false};
    JOXMonitor::hooks().login_window = [&](long uid) { return uid == 0 || locked; };
    user->on_command = [&](const std::string &word) {
        if (word == "lock")
            locked = true;
    };
    launch({{"lock_computer", "true"}});
    EXPECT_EQ(user->count("lock"), 1u);
    EXPECT_GE(user->count("ping"), 6u);
    EXPECT_EQ(user->seen().back(), "start");
    EXPECT_EQ(user->count("start"), 1u);
}

// The same against the login manager's stand-in: the user's monitor locks
// the session through it, the login manager shows its greeter on the seat,
// and the service reads the lock from the seat.
TEST_F(MonitorLauncher, TheLoginManagersGreeterIsTheLoginWindow)
{
    platform::logind::testing::private_logind logind(FAKE_LOGIND);
    if (!logind.start())
        GTEST_SKIP() << logind.error();
    ASSERT_TRUE(logind.command("session c1 501"));
    ASSERT_TRUE(logind.command("greeter g1 120"));
    ASSERT_TRUE(logind.command("lock-switches-to g1"));
    // The fixture leaves the login-window hook as the service has it.
    auto user = mirn::ipc::create<monitor_stub>(501);
    user->on_command = [&](const std::string &word) {
        if (word == "lock")
            platform::logind::lock_session_of(501);
    };
    launch({{"lock_computer", "true"}});
    EXPECT_TRUE(logind.wait_for("lock c1"));
    EXPECT_EQ(user->seen().back(), "start");
    EXPECT_EQ(user->count("start"), 1u);
}

// The user sets his session's LockedHint himself instead of locking: the
// screen is open, so no session starts; the wait fails closed.
TEST_F(MonitorLauncher, ALockedHintTheUserSetIsNoLoginWindow)
{
    platform::logind::testing::private_logind logind(FAKE_LOGIND);
    if (!logind.start())
        GTEST_SKIP() << logind.error();
    ASSERT_TRUE(logind.command("session c1 501"));
    auto user = mirn::ipc::create<monitor_stub>(501);
    user->on_command = [&](const std::string &word) {
        if (word == "lock")
            logind.command("locked c1 1");
    };
    launch({{"lock_computer", "true"}});
    ASSERT_TRUE(ended(0));
    EXPECT_NE(**results[0], QString());
    EXPECT_EQ(user->count("start"), 0u);
}

// A monitor that tried to lock and could not: no waiting for a login
// window that will not come, and the failure says what went wrong.
TEST_F(MonitorLauncher, ARefusedLockFailsAtOnceWithItsText)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    monitor_stub *stub = user.get();
    user->on_command = [stub](const std::string &word) { stub->reply = word == "lock" ? "" : "ok"; };
    launch({{"lock_computer", "true"}});
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString::fromUtf8(jox_service::lock_failed_text));
    EXPECT_EQ(user->seen(), std::vector<std::string>{"lock"});
    EXPECT_EQ(now - 1000, 0) << "no waiting round";
    EXPECT_EQ(JOXMonitor::table_size(), 0u);
}

TEST_F(MonitorLauncher, AMonitorThatNeverTakesTheStartFailsAfterFiveSeconds)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    user->reply = "";
    launch();
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString::fromUtf8(jox_service::start_failed_text));
    EXPECT_GT(now - 1000, 5000);
    EXPECT_LT(now - 1000, 6000);
    EXPECT_GE(user->count("start"), 10u);
    EXPECT_EQ(JOXMonitor::table_size(), 0u);
}

// A report can arrive before the reply to "start" is read: it ends a start
// that was taken, and never counts for one that failed.
TEST_F(MonitorLauncher, AReportBeforeTheReplyCountsOnlyForATakenStart)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    for (const char *reply : {"ok", ""}) {
        SCOPED_TRACE(reply);
        user->reply = reply;
        user->on_command = [&](const std::string &word) {
            if (word == "start")
                JOXMonitor::checkEvent(501, "stopped", rest_of(501, user->names.back(), 1, ""));
        };
        launch({{"notify_show", "true"}});
    }
    ASSERT_TRUE(ended(0));
    ASSERT_TRUE(ended(1));
    EXPECT_EQ(**results[0], QString());
    EXPECT_EQ(**results[1], QString::fromUtf8(jox_service::start_failed_text));
}

// Counts the queued calls a launcher receives.
class call_counter : public QObject {
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
    std::atomic<int> calls{0};
};

// A report that reaches the main thread while the launch thread is still
// sending "start" waits for the send's outcome: it is not handed round the
// event loop again and again meanwhile.
TEST_F(MonitorLauncher, AReportDuringTheSendWaitsWithoutGoingRoundTheLoop)
{
    auto user = mirn::ipc::create<monitor_stub>(501);
    auto *m = new JOXMonitor(QByteArray());
    launched.emplace_back(m);
    results.push_back(std::make_shared<std::optional<QString>>());
    auto slot = results.back();
    QObject::connect(m, &JOXMonitor::done, [slot](const QString &text) { *slot = text; });
    call_counter counter;
    m->installEventFilter(&counter);
    std::promise<int> during_send;
    std::future<int> calls_during_send = during_send.get_future();
    user->on_command = [&](const std::string &word) {
        if (word != "start")
            return;
        JOXMonitor::checkEvent(501, "stopped", rest_of(501, user->names.back(), 0, ""));
        // Two turns of the main loop after the report's own: by then a
        // report sent round again would have reached the launcher.
        QCoreApplication *app = QCoreApplication::instance();
        QMetaObject::invokeMethod(
            app,
            [&, app] {
                QMetaObject::invokeMethod(app, [&] { during_send.set_value(counter.calls.load()); },
                                          Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        calls_during_send.wait_for(std::chrono::seconds(10));
    };
    std::atomic<bool> sent{false}, taken{false};
    std::thread launch_thread([&] {
        taken = m->startProcess(QFileInfo(QStringLiteral("/bin/true")), QString());
        sent = true;
    });
    const bool finished = ondurix_test::run_until([&] { return sent.load() && slot->has_value(); }, 10000);
    launch_thread.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(taken.load());
    ASSERT_EQ(calls_during_send.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(calls_during_send.get(), 0);
    EXPECT_EQ(**slot, QString());
}

TEST_F(MonitorLauncher, NoMonitorAtAllTouchesTheWatchFileAndFails)
{
    console = -1;
    launch();
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString::fromUtf8(jox_service::start_failed_text));
    EXPECT_GE(touches.load(), 12);
}

TEST_F(MonitorLauncher, AHeadlessHostRunsAsABackgroundChild)
{
    auto *m = new JOXMonitor(QByteArray());
    m->addArg(QStringLiteral("--on-connect"), QStringLiteral("main?headless=true"));
    // What the session start writes for the installed host.
    m->addRawArgs(QStringLiteral("--grid-conf \"Grid One\""));
    m->addArg(QStringLiteral("a?b"));
    m->addArg(QStringLiteral("x y"));
    // The exact text the headless rule looks for.
    m->args.replace(QStringLiteral("--on-connect 'main?headless=true'"), QStringLiteral("--on-connect \"main?headless=true\""));
    results.push_back(std::make_shared<std::optional<QString>>());
    auto slot = results.back();
    QObject::connect(m, &JOXMonitor::done, [slot](const QString &text) { *slot = text; });
    m->start_exe(-1, ARGV_RECORDER, {});
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString());
    const std::string runs = read(root + "/fake/argv_recorder.runs");
    EXPECT_NE(runs.find("\t--wait-for-exit\t--on-connect\tmain?headless=true\t--grid-conf\tGrid One\ta?b\t'x\ty'\n"),
              std::string::npos)
        << runs;
}

TEST_F(MonitorLauncher, AHeadlessHostThatCannotRunFails)
{
    auto *m = new JOXMonitor(QByteArray());
    m->addRawArgs(QStringLiteral("--on-connect \"main?headless=true\""));
    results.push_back(std::make_shared<std::optional<QString>>());
    auto slot = results.back();
    QObject::connect(m, &JOXMonitor::done, [slot](const QString &text) { *slot = text; });
    m->start_exe(-1, root + "/missing", {});
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString::fromUtf8(jox_service::start_failed_text));
}

TEST_F(MonitorLauncher, RegisteredMonitorStandsInForAnUnreadableConsole)
{
    console = -1;
    JOXMonitor::hooks().launchd_procedure = [] { return false; };
    JOXMonitor::hooks().on_console = [](long uid) { return uid == 503; };
    auto user = mirn::ipc::create<monitor_stub>(503);
    jox_service::register_monitor(503);
    launch();
    // Sent without waiting for the reply.
    ASSERT_TRUE(ondurix_test::run_until([&] { return user->count("start") == 1; }, 10000));
    EXPECT_EQ(JOXMonitor::table_size(), 1u);
    report(503, user->names[0], 0, "");
    ASSERT_TRUE(ended(0));
    jox_service::register_monitor(0);
    EXPECT_FALSE(jox_service::is_console_session(503));
}

// Any local user can register a monitor. With the console unreadable,
// the last registered one gets no start unless the console says it is that
// user's (here <root>/dev/console, another user's).
TEST_F(MonitorLauncher, ARegisteredMonitorOfAnotherUserGetsNoStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the console to uid 504";
    std::filesystem::create_directories(root + "/dev");
    std::ofstream(root + "/dev/console") << "";
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 504, 504), 0);
    console = -1;
    JOXMonitor::hooks().launchd_procedure = [] { return false; };
    auto intruder = mirn::ipc::create<monitor_stub>(503);
    jox_service::register_monitor(503);
    launch();
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(**results[0], QString::fromUtf8(jox_service::start_failed_text));
    EXPECT_EQ(intruder->count("start"), 0u);
    jox_service::register_monitor(0);
}

} // namespace
