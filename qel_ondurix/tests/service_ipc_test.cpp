// The service endpoint "qel_ondurix": its command table, the peer rule
// (root, or the uid the message names) and the console-monitor check on a
// clock of the test's own.
#include "shell_root.h"

#include <qel_ondurix/service/service_ipc_handler.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>
#include <support/log_capture.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace service_ipc_test {

using jox_service::service_ipc_handler;

// A request as a monitor pushes it: the fields first, then the session id,
// then the command.
std::string request(const std::string &command, int session, const std::string &fields = "")
{
    std::string p = fields;
    mirn_packet<int>::push(p, session);
    mirn_packet<std::string>::push(p, command);
    return p;
}

std::string ints(std::initializer_list<int> values)
{
    std::string p;
    for (int v : values)
        mirn_packet<int>::push(p, v);
    return p;
}

struct received {
    std::mutex mutex;
    std::vector<long> monitors;
    std::vector<std::tuple<long, std::string, std::string>> events;

    size_t count()
    {
        std::lock_guard l(mutex);
        return monitors.size() + events.size();
    }
};

// The test's clock: what the check schedules waits here until fire().
struct manual_clock {
    std::mutex mutex;
    std::deque<std::pair<int64_t, std::function<void()>>> pending;
    std::vector<int64_t> delays, cancelled;
    int64_t next = 1;

    size_t waiting()
    {
        std::lock_guard l(mutex);
        return pending.size();
    }
    void fire()
    {
        std::function<void()> task;
        {
            std::lock_guard l(mutex);
            ASSERT_FALSE(pending.empty());
            task = std::move(pending.front().second);
            pending.pop_front();
        }
        task();
    }
};

class ServiceEndpoint : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        saved = service_ipc_handler::receivers();
        service_ipc_handler::receivers() = {
            [this](long session) {
                std::lock_guard l(got.mutex);
                got.monitors.push_back(session);
            },
            [this](long session, const std::string &command, const std::string &rest) {
                std::lock_guard l(got.mutex);
                got.events.emplace_back(session, command, rest);
            }};
    }
    void TearDown() override
    {
        service_ipc_handler::receivers() = saved;
        shell_root::TearDown();
    }

    // Seams of a check whose console and monitor the test scripts.
    service_ipc_handler::seams scripted(bool watch)
    {
        service_ipc_handler::seams s;
        s.watch_console = watch;
        s.console = [this] {
            std::lock_guard l(script_mutex);
            ++console_calls;
            if (console_unknown)
                throw mirn::exception::function("get_console");
            return console_uid;
        };
        s.request = [this](unsigned long uid) {
            std::lock_guard l(script_mutex);
            asked.push_back(uid);
            return monitor_answers;
        };
        s.touch = [this](const std::string &path) {
            std::lock_guard l(script_mutex);
            touched.push_back(path);
        };
        s.after = [this](int64_t ms, std::function<void()> task) {
            std::lock_guard l(clock.mutex);
            clock.delays.push_back(ms);
            clock.pending.emplace_back(clock.next, std::move(task));
            return clock.next++;
        };
        s.cancel = [this](int64_t id) {
            std::lock_guard l(clock.mutex);
            clock.cancelled.push_back(id);
        };
        return s;
    }
    int calls()
    {
        std::lock_guard l(script_mutex);
        return console_calls;
    }
    size_t touches()
    {
        std::lock_guard l(script_mutex);
        return touched.size();
    }
    // The reply, or "(none)" when the call failed.
    static std::string send(const std::string &bytes)
    {
        std::string reply = "(none)";
        if (!mirn::ipc::sendCommandEx(service_ipc_handler::endpoint_name, bytes, mirn::ipc::server_root_only, &reply))
            return "(none)";
        return reply;
    }

    service_ipc_handler::receivers_t saved;
    received got;
    manual_clock clock;
    std::mutex script_mutex;
    int console_calls = 0;
    bool console_unknown = false;
    uint32_t console_uid = 4242;
    bool monitor_answers = false;
    std::vector<unsigned long> asked;
    std::vector<std::string> touched;
};

TEST_F(ServiceEndpoint, EachCommandReachesItsReceiverAndEveryReplyIsEmpty)
{
    struct row {
        const char *name;
        std::string bytes;
        std::vector<long> monitors;
        std::vector<std::tuple<long, std::string, std::string>> events;
        const char *logged;
    };
    const std::string stopped_rest = [] {
        std::string p;
        mirn_packet<std::string>::push(p, std::string(""));
        mirn_packet<int>::push(p, 1);
        mirn_packet<std::string>::push(p, std::string("monitor-77"));
        return p;
    }();
    const std::string desktop = [] {
        std::string p;
        mirn_packet<std::string>::push(p, std::string("Winlogon"));
        return p;
    }();
    const row rows[] = {
        {"monitor with tray", request("monitor", 4242, ints({900, 31, 30})), {4242}, {}, "pid 30 thread 31 tray 900"},
        {"monitor of an old monitor", request("monitor", 4242, ints({31, 30})), {4242}, {}, "pid 30 thread 31 tray 0"},
        {"stopped", request("stopped", 4242, stopped_rest), {}, {{4242, "stopped", stopped_rest}},
         "command from session 4242 \"stopped\""},
        {"message", request("message", 7, "xyz"), {}, {{7, "message", "xyz"}}, "command from session 7 \"message\""},
        {"change_desktop", request("change_desktop", 7, desktop), {}, {}, "changing to Winlogon"},
        {"hello", request("hello", 501), {}, {}, "command from session 501 \"hello\""},
        {"unknown", request("reboot", 0), {}, {}, "command from session 0 \"reboot\""},
        {"no packet", "hello", {}, {}, "commandReceived: exception: "},
    };
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(false));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mirn_test::log_capture log;
        {
            std::lock_guard l(got.mutex);
            got.monitors.clear();
            got.events.clear();
        }
        EXPECT_EQ(send(r.bytes), "");
        std::lock_guard l(got.mutex);
        EXPECT_EQ(got.monitors, r.monitors);
        EXPECT_EQ(got.events, r.events);
        EXPECT_TRUE(log.has(r.logged)) << log.all();
    }
}

// Sends `bytes` to the endpoint from a child running as `uid`; the child's
// exit status is 0 when an empty reply came back.
int send_as(uid_t uid, const std::string &tmp_dir, const std::string &bytes)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The socket is reached through the folder the child stands in, so
        // the folders above need not be open to that user.
        if (::chdir(tmp_dir.c_str()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "qel_ondurix.ipc");
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(4);
        std::string reply = "x";
        if (!mirn::pipe_server_io::write_(fd, bytes) || !mirn::pipe_server_io::read_(fd, reply))
            ::_exit(5);
        ::_exit(reply.empty() ? 0 : 6);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceEndpoint, AMessageCountsOnlyFromRootOrTheUserItNames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a peer of another uid needs root";
    struct row {
        const char *name;
        std::string bytes;
        size_t taken;
    };
    const row rows[] = {
        {"a report of its own session", request("stopped", 4242, "r"), 1},
        {"a report naming another session", request("stopped", 4243, "r"), 0},
        {"a registration as root's monitor", request("monitor", 0, ints({1, 2})), 0},
        {"a registration of its own", request("monitor", 4242, ints({1, 2})), 1},
    };
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(false));
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mirn_test::log_capture log;
        const size_t before = got.count();
        ASSERT_EQ(send_as(4242, root + "/tmp", r.bytes), 0) << "the sender still gets the empty reply";
        EXPECT_EQ(got.count() - before, r.taken);
        EXPECT_EQ(log.has("from uid 4242"), r.taken == 0) << log.all();
    }
}

TEST_F(ServiceEndpoint, ABurstOfConsoleChangesStartsOneSequenceThatTouchesEvery300MsUntilAMonitorAnswers)
{
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(true));
    ASSERT_EQ(touches(), 1u) << "touched once at start";
    for (int i = 0; i < 3; ++i)
        handler->check_console_monitor();
    ASSERT_TRUE(net_test::eventually([&] { return clock.waiting() == 1; }));
    for (int round = 2; round <= 4; ++round) {
        clock.fire();
        ASSERT_TRUE(net_test::eventually([&] { return calls() == round; })) << round;
        ASSERT_TRUE(net_test::eventually([&] { return clock.waiting() == 1; })) << round;
    }
    EXPECT_EQ(calls(), 4) << "one sequence only";
    EXPECT_EQ(touches(), 5u);
    {
        std::lock_guard l(script_mutex);
        monitor_answers = true;
    }
    clock.fire();
    ASSERT_TRUE(net_test::eventually([&] { return calls() == 5; }));
    handler->check_console_monitor();
    ASSERT_TRUE(net_test::eventually([&] { return calls() == 6; })) << "idle again: a change starts anew";
    EXPECT_EQ(clock.waiting(), 0u);
    EXPECT_EQ(touches(), 5u);
    std::lock_guard l(clock.mutex);
    EXPECT_EQ(clock.delays, std::vector<int64_t>(4, 300));
    std::lock_guard s(script_mutex);
    EXPECT_EQ(asked, std::vector<unsigned long>(6, 4242));
    EXPECT_EQ(touched.front(), root + "/Library/QelRuntime/status/monitor");
}

TEST_F(ServiceEndpoint, AnUnknownConsoleOwnerIsTouchedForAndAskedAgain)
{
    console_unknown = true;
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(true));
    handler->check_console_monitor();
    ASSERT_TRUE(net_test::eventually([&] { return clock.waiting() == 1; }));
    EXPECT_EQ(touches(), 2u);
    {
        std::lock_guard l(script_mutex);
        console_unknown = false;
        monitor_answers = true;
    }
    clock.fire();
    ASSERT_TRUE(net_test::eventually([&] { return calls() == 2; }));
    std::lock_guard l(script_mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 4242u) << "the console user's monitor was asked";
}

TEST_F(ServiceEndpoint, TheConsoleFilesOwnerChangeStartsTheCheck)
{
    const std::string console = root + "/dev/console";
    write(console, "");
    monitor_answers = true;
    mirn_test::log_capture log;
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(true));
    // The watch is armed on the watcher's thread, just after it logs that
    // it watches: a change that came first is made again.
    ASSERT_TRUE(log.wait("watching " + console, 10000)) << log.all();
    EXPECT_TRUE(net_test::eventually([&] {
        (void)!::chown(console.c_str(), ::getuid(), 4242);
        return calls() >= 1;
    }));
}

// A console login changes no file the service watches: the login manager's
// seat watch starts the check, and the watch ends with the handler.
TEST_F(ServiceEndpoint, ALoginManagerChangeStartsTheCheckUntilTheHandlerStops)
{
    monitor_answers = true;
    std::mutex mutex;
    std::function<void()> changed;
    std::weak_ptr<void> watch;
    service_ipc_handler::seams s = scripted(true);
    s.watch_logins = [&](std::function<void()> callback) {
        std::lock_guard l(mutex);
        changed = std::move(callback);
        std::shared_ptr<void> made = std::make_shared<int>(0);
        watch = made;
        return made;
    };
    auto handler = mirn::ipc::create<service_ipc_handler>(std::move(s));
    {
        std::lock_guard l(mutex);
        ASSERT_TRUE(changed);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_EQ(calls(), 0);
    std::thread([&] {
        std::lock_guard l(mutex);
        changed();
    }).join();
    EXPECT_TRUE(net_test::eventually([&] { return calls() == 1; }));
    handler->stop();
    std::lock_guard l(mutex);
    EXPECT_TRUE(watch.expired());
}

// The service's own seat watch, on a machine whose login manager records a
// new session: ctest runs this case in a user and mount namespace whose
// /run is a fresh tmpfs holding the login manager's empty folders
// (QEL_TEST_PRIVATE_RUN set); elsewhere it is skipped.
TEST_F(ServiceEndpoint, ASessionTheLoginManagerRecordsStartsTheCheck)
{
    if (!std::getenv("QEL_TEST_PRIVATE_RUN"))
        GTEST_SKIP() << "needs the private /run of its ctest entry";
    monitor_answers = true;
    service_ipc_handler::seams s = scripted(true);
    const std::string saved_root = std::getenv("QEL_SYSTEM_ROOT");
    ::unsetenv("QEL_SYSTEM_ROOT");
    s.watch_logins = service_ipc_handler::default_seams().watch_logins;
    ::setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
    ASSERT_TRUE(s.watch_logins);
    const std::string console = root + "/dev/console";
    write(console, "");
    mirn_test::log_capture log;
    auto handler = mirn::ipc::create<service_ipc_handler>(std::move(s));
    // Both watches are armed once the console's is: nothing has asked yet.
    ASSERT_TRUE(log.wait("watching " + console, 10000)) << log.all();
    EXPECT_EQ(calls(), 0);
    // As the login manager writes it: a temporary name, then the rename.
    write("/run/systemd/sessions/.c1.tmp", "UID=4242\nSEAT=seat0\nACTIVE=1\n");
    ASSERT_EQ(::rename("/run/systemd/sessions/.c1.tmp", "/run/systemd/sessions/c1"), 0);
    ASSERT_TRUE(net_test::eventually([&] { return calls() >= 1; }));
    std::lock_guard l(script_mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 4242u) << "the console user's monitor was asked";
}

TEST_F(ServiceEndpoint, OnlyARealMachineWatchesTheLoginManager)
{
    EXPECT_FALSE(service_ipc_handler::default_seams().watch_logins) << "under a system root";
    const std::string saved_root = std::getenv("QEL_SYSTEM_ROOT");
    ::unsetenv("QEL_SYSTEM_ROOT");
    const bool real = bool(service_ipc_handler::default_seams().watch_logins);
    ::setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
    EXPECT_TRUE(real);
}

TEST_F(ServiceEndpoint, StopReturnsOnceTheRunningStepHasEnded)
{
    // The hooks are the test's: a step that outlived the stop would call
    // into a fixture that is going.
    const std::string console = root + "/dev/console";
    write(console, "");
    mirn::semaphore entered(1, 0), release(1, 0);
    service_ipc_handler::seams s = scripted(true);
    s.request = [&](unsigned long) {
        entered.post();
        release.wait();
        return true;
    };
    mirn_test::log_capture log;
    auto handler = mirn::ipc::create<service_ipc_handler>(std::move(s));
    ASSERT_TRUE(log.wait("watching " + console, 10000)) << log.all();
    ASSERT_EQ(::chown(console.c_str(), ::getuid(), 4242), 0);
    ASSERT_TRUE(entered.wait_ms(10000));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        handler.reset();
        stopped = true;
    });
    EXPECT_FALSE(net_test::eventually([&] { return stopped.load(); }, 500)) << "stop returned while a step ran";
    release.post();
    stopper.join();
    EXPECT_TRUE(stopped);
}

TEST_F(ServiceEndpoint, WithoutTheLaunchdProcedureNothingIsWatchedOrTouched)
{
    const std::string console = root + "/dev/console";
    write(console, "");
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(false));
    ASSERT_EQ(::chown(console.c_str(), ::getuid(), 4242), 0);
    EXPECT_EQ(send(request("monitor", int(::getuid()), ints({1, 2}))), "");
    std::lock_guard l(got.mutex);
    EXPECT_EQ(got.monitors, std::vector<long>{long(::getuid())}) << "the endpoint still serves";
    EXPECT_EQ(calls(), 0);
    EXPECT_EQ(touches(), 0u);
}

TEST_F(ServiceEndpoint, StoppingCancelsThePendingAttempt)
{
    auto handler = mirn::ipc::create<service_ipc_handler>(scripted(true));
    handler->check_console_monitor();
    ASSERT_TRUE(net_test::eventually([&] { return clock.waiting() == 1; }));
    handler->stop();
    {
        std::lock_guard l(clock.mutex);
        EXPECT_EQ(clock.cancelled, std::vector<int64_t>{1});
    }
    clock.fire(); // a timer that fired anyway finds the check stopped
    handler.reset();
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(send(request("hello", 0)), "(none)");
}

} // namespace service_ipc_test

namespace service_ipc_test {

// A process that waits until it is killed.
pid_t waiting_child()
{
    const pid_t child = ::fork();
    if (child == 0)
        for (;;)
            ::pause();
    return child;
}

// The console user's monitor killed outright: the service notices that the
// monitor registered last for the session has ended and touches the watch
// file every 300 ms until a new one answers. A registration again from the
// same monitor changes nothing.
TEST_F(ServiceEndpoint, TheRegisteredMonitorsEndStartsTheCheckUntilANewOneAnswers)
{
    service_ipc_handler::seams s = scripted(true);
    s.watch_exit = service_ipc_handler::default_seams().watch_exit;
    auto handler = mirn::ipc::create<service_ipc_handler>(std::move(s));
    ASSERT_EQ(touches(), 1u);
    const pid_t first = waiting_child(), second = waiting_child();
    struct reaper {
        pid_t pids[2];
        ~reaper()
        {
            for (pid_t p : pids)
                if (p > 0 && ::kill(p, SIGKILL) == 0)
                    ::waitpid(p, nullptr, 0);
        }
    } reap{{first, second}};
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    mirn_test::log_capture log;
    handler->commandReceived(request("monitor", 4242, ints({first, first})));
    handler->commandReceived(request("monitor", 4242, ints({second, second})));
    handler->commandReceived(request("monitor", 4242, ints({second, second})));
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    reap.pids[1] = 0;
    ASSERT_TRUE(log.wait("monitor " + std::to_string(second) + " of session 4242 is gone", 10000)) << log.all();
    ASSERT_TRUE(net_test::eventually([&] { return clock.waiting() == 1; }));
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(touches(), 2u);
    {
        std::lock_guard l(script_mutex);
        monitor_answers = true;
    }
    clock.fire();
    ASSERT_TRUE(net_test::eventually([&] { return calls() == 2; }));
    EXPECT_EQ(clock.waiting(), 0u);
    handler.reset();
    std::lock_guard l(script_mutex);
    EXPECT_EQ(asked, (std::vector<unsigned long>{4242, 4242}));
}

} // namespace service_ipc_test
