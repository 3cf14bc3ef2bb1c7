// The helper's agent channel and registry: messages as bytes, the registry
// against a stand-in agent on its socket (the test's own connections), the
// console check on a manual timer, the clean-up of session-bound
// processes, and the exit monitor over real children.
#include <daemon/agent_channel.h>
#include <daemon/agent_registry.h>
#include <daemon/exit_monitor.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/ipc.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace ch = daemon_impl::agent_channel;
using daemon_impl::agent_registry;

TEST(AgentChannel, MessagesAreTheirBytes)
{
    const struct {
        std::string bytes;
        const char *hex;
    } cases[] = {
        {ch::frame(ch::run_message({"k1", "/p", {"a", "bc"}, true})),
         "12000000546263020161010102012f7002016b310201"},
        {ch::frame(ch::run_message({"k1", "/p", {}, false})), "0a00000046002f7002016b310201"},
        {ch::console_message(true), "54636f6e736f6c650701"},
        {ch::console_message(false), "46636f6e736f6c650701"},
        {ch::pid_message("k1", 300), "2c010270696403016b310201"},
        {ch::output_message("k1", "hi"), "68690201636f757404016b310201"},
        {ch::exit_message("k1", -9), "09816578697404016b310201"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xstd::hexcode(c.bytes), c.hex);
    const ch::run_request r = ch::parse_run(ch::run_message({"k1", "/p", {"a", "bc"}, true}));
    EXPECT_EQ(r.key, "k1");
    EXPECT_EQ(r.program, "/p");
    EXPECT_EQ(r.args, (std::vector<std::string>{"a", "bc"}));
    EXPECT_TRUE(r.session_bound);
    EXPECT_THROW(ch::parse_run("\x01"), mirn::exception);
}

// The registry on its own executor thread, with a console owner, a watch
// file touch and timers the test fires.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("registry");
        ASSERT_FALSE(root.empty());
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
        agent_registry::options o;
        o.on = loop.as_executor();
        o.socket_name = "registry_test_hlp";
        o.console_owner = [this] {
            ++owner_looks;
            return long(console_owner.load());
        };
        o.touch = [this] { ++touches; };
        o.later = [this](int64_t ms, std::function<void()> fn) {
            std::lock_guard l(m);
            timers.push_back({ms, std::move(fn)});
        };
        ASSERT_EQ(::mkdir((root + "/dev").c_str(), 0755), 0);
        std::ofstream(root + "/dev/console").close();
        o.console_device = root + "/dev/console";
        o.step = [this](const char *step, int fd) {
            if (on_step)
                on_step(step, fd);
        };
        console_owner = ::getuid();
        registry = std::make_unique<agent_registry>(std::move(o));
        registry->start();
        thread = std::thread([this] { loop.run_tasks(); });
    }
    void TearDown() override
    {
        for (int fd : agents)
            ::close(fd);
        registry->stop();
        // Whatever the connections posted runs before the registry goes.
        mirn::pcall_(loop.as_executor(), [] { return 0; }).sync(20000, false);
        loop.stop();
        thread.join();
        registry.reset();
        mirn_test::remove_temp_dir(root);
    }
    template <class F>
    auto on(F fn)
    {
        return mirn::pcall_(loop.as_executor(), fn).sync(20000, false);
    }
    // A stand-in agent: connected, its console report sent.
    int agent(bool on_console)
    {
        std::string path;
        int fd = -1;
        EXPECT_TRUE(mirn::ipc_priv::init_ipc_socket(path, "registry_test_hlp", false, fd, false, false));
        timeval none{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        agents.push_back(fd);
        EXPECT_TRUE(ch::write_frame(fd, ch::console_message(on_console)));
        EXPECT_TRUE(eventually([&] { return on([&] { return registry->console_uids().count(::getuid()) == size_t(on_console) && registry->has_agent(::getuid()); }); }));
        return fd;
    }
    mirn::fut<int> run(const std::string &key, const daemon_impl::string_map &options = {})
    {
        return on([&] { return registry->run(key, options, "/bin/prog", {"x"}); });
    }
    static std::string error_of(const mirn::fut<int> &f)
    {
        try {
            f.sync(20000, false);
        } catch (const mirn::exception &e) {
            return e.description();
        }
        return "(value)";
    }
    static bool eventually(const std::function<bool()> &cond)
    {
        for (int i = 0; i < 1000; ++i) {
            if (cond())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string root;
    mirn::manual_executor loop;
    std::thread thread;
    std::unique_ptr<agent_registry> registry;
    std::vector<int> agents;
    std::atomic<uint32_t> console_owner{0};
    std::atomic<int> owner_looks{0};
    // Set before the first connection; called on the reading threads.
    std::function<void(const std::string &step, int fd)> on_step;
    std::atomic<int> touches{0};
    std::mutex m;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
};

TEST_F(Registry, RunsGoToTheConsoleAgentAndItsReportsCompleteThem)
{
    EXPECT_EQ(error_of(run("k1")), "no agent running");
    const int fd = agent(true);
    struct stat st{};
    ASSERT_EQ(::stat(registry->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    const mirn::fut<int> first = run("k1", {{"session_switch", "1"}});
    std::string frame;
    ASSERT_TRUE(ch::read_frame(fd, frame));
    EXPECT_EQ(xstd::hexcode(frame), xstd::hexcode(ch::run_message({"k1", "/bin/prog", {"x"}, true})));
    // A second run under the key replaces the first.
    const mirn::fut<int> second = run("k1");
    ASSERT_TRUE(ch::read_frame(fd, frame));
    EXPECT_EQ(error_of(first), "clear old agent");
    for (const std::string &report : {ch::pid_message("k1", 42), ch::output_message("k1", "out"),
                                      ch::output_message("zz", "nobody's"), ch::exit_message("k1", 7)})
        ASSERT_TRUE(ch::write_frame(fd, report));
    EXPECT_EQ(second.sync(20000, false), 7);
}

TEST_F(Registry, ARunGoesOnlyToTheRequestersSessionOrTheLoginWindow)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "an agent of another user needs root";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    console_owner = 4242;
    registry->console_changed();
    // An agent of uid 4242, on the console, that reads until it is ended.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Only plain calls after fork: other threads may hold locks.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, registry->socket_path().c_str(), sizeof addr.sun_path - 1);
    const std::string console = ch::frame(ch::console_message(true));
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setgid(4242) != 0 || ::setuid(4242) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::write(fd, console.data(), console.size()) != ssize_t(console.size()))
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        char buffer[256];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1) << "the agent of 4242 could not connect";
    ASSERT_TRUE(eventually([&] { return on([&] { return registry->console_uids().count(4242) == 1; }); }));
    const struct {
        const char *requester;
        bool written;
    } cases[] = {{"4243", false}, {"4242", true}, {"0", true}, {"", true}};
    int n = 0;
    for (const auto &c : cases) {
        const mirn::fut<int> f = run("k" + std::to_string(n++), {{"DAEMON_PIPE_UID", c.requester}});
        EXPECT_EQ(f.pending(), c.written) << c.requester;
        if (!c.written) {
            EXPECT_EQ(error_of(f), "no agent running");
        }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
}

TEST_F(Registry, TheUidIsTheSessionOptionOrTheConsoleAgentsSmallest)
{
    agent(false);
    const struct {
        daemon_impl::string_map options;
        bool reaches_agent;
    } cases[] = {
        {{}, ::getuid() == 0},                               // no console agent: uid 0
        {{{"session", "console"}}, ::getuid() == 0},
        {{{"session", "abc"}}, ::getuid() == 0},             // not a number: uid 0
        {{{"session", std::to_string(::getuid()) + "x"}}, true},
    };
    int n = 0;
    // A run that reached the stand-in agent waits for its answer, which never
    // comes; one that found no agent has failed already.
    for (const auto &c : cases) {
        const mirn::fut<int> f = run("k" + std::to_string(n++), c.options);
        EXPECT_EQ(f.pending(), c.reaches_agent) << n;
        if (!c.reaches_agent) {
            EXPECT_EQ(error_of(f), "no agent running") << n;
        }
    }
}

TEST_F(Registry, AGoneAgentFailsItsRunsAndBadConnectionsEnd)
{
    const int fd = agent(true);
    const mirn::fut<int> pending = run("k1");
    ::shutdown(fd, SHUT_RDWR);
    EXPECT_EQ(error_of(pending), "agent gone");
    EXPECT_TRUE(eventually([&] { return !on([&] { return registry->has_agent(::getuid()); }); }));

    // A frame above 1 MiB ends its connection.
    const int big = agent(true);
    ASSERT_TRUE(::send(big, "\x01\x00\x20\x00", 4, MSG_NOSIGNAL) == 4);
    char byte;
    EXPECT_EQ(::recv(big, &byte, 1, 0), 0);
    // At most 4 connections of one user.
    std::vector<int> more;
    for (int i = 0; i < 5; ++i) {
        std::string path;
        int c = -1;
        ASSERT_TRUE(mirn::ipc_priv::init_ipc_socket(path, "registry_test_hlp", false, c, false, false));
        more.push_back(c);
        agents.push_back(c);
    }
    timeval wait{10, 0};
    ::setsockopt(more[4], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::recv(more[4], &byte, 1, 0), 0) << "the fifth connection is closed";
}

// Only the console's owner puts its agent on the console: another user's
// claim would take the runs meant for the console's session.
TEST_F(Registry, OnlyTheConsoleOwnersClaimCounts)
{
    const struct {
        uint32_t owner;
        bool counted;
    } cases[] = {{::getuid() + 1, false}, {::getuid(), true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.owner);
        console_owner = c.owner;
        registry->console_changed();
        const int fd = agent(false);
        const mirn::fut<int> probe = run("probe", {{"session", std::to_string(::getuid())}});
        std::string frame;
        ASSERT_TRUE(ch::read_frame(fd, frame));
        // The claim, then a report that completes once the claim is handled.
        ASSERT_TRUE(ch::write_frame(fd, ch::console_message(true)));
        ASSERT_TRUE(ch::write_frame(fd, ch::exit_message("probe", 3)));
        EXPECT_EQ(probe.sync(20000, false), 3);
        EXPECT_EQ(on([&] { return registry->console_uids().count(::getuid()); }), size_t(c.counted));
        ::shutdown(fd, SHUT_RDWR);
        ASSERT_TRUE(eventually([&] { return !on([&] { return registry->has_agent(::getuid()); }); }));
    }
}

// A connection keeps the uid it was accepted with, also when an ended
// connection's number is taken by a newer one before the ended one has left
// the list.
TEST_F(Registry, ANewConnectionKeepsItsUidWhenAnEndedOnesNumberComesBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "an agent of another user needs root";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, registry->socket_path().c_str(), sizeof addr.sun_path - 1);
    // The agent of uid 4242, forked here and told when to connect. Only
    // plain calls after fork: other threads may hold locks.
    const pid_t child = ::fork();
    if (child == 0) {
        char x;
        if (::read(go[0], &x, 1) != 1)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setgid(4242) != 0 || ::setuid(4242) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        char buffer[256];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    std::mutex steps_mutex;
    std::condition_variable steps_changed;
    int serves = 0, forgotten = 0;
    bool released = false;
    const auto wait_for = [&](const std::function<bool()> &done) {
        std::unique_lock l(steps_mutex);
        return steps_changed.wait_for(l, std::chrono::seconds(20), done);
    };
    on_step = [&](const std::string &step, int fd) {
        int serve_number = 0;
        bool first_forget = false;
        {
            std::lock_guard l(steps_mutex);
            if (step == "serve")
                serve_number = ++serves;
            if (step == "forgotten")
                ++forgotten;
            first_forget = step == "forget" && !released;
            released = released || first_forget;
            // Under the lock: the test's state may go once a waiter sees it.
            steps_changed.notify_all();
        }
        if (first_forget) {
            // The first connection ended: whatever it posted runs, and the
            // new agent connects before this one leaves the list, its number
            // the lowest free one at or above this one's (the same once this
            // one's is closed).
            on([] { return 0; });
            std::vector<int> fillers;
            for (int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC); f >= 0; f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
                if (f >= fd) {
                    ::close(f);
                    break;
                }
                fillers.push_back(f);
            }
            (void)!::write(go[1], "x", 1);
            EXPECT_TRUE(wait_for([&] { return serves == 2; }));
            for (int f : fillers)
                ::close(f);
        } else if (serve_number == 2) {
            // The new connection starts once the ended one has left.
            EXPECT_TRUE(wait_for([&] { return forgotten == 1; }));
        }
    };
    const int first = agent(false);
    // Ended without closing: this side's number stays taken.
    ::shutdown(first, SHUT_RDWR);
    // The pipes stay open here until the end: closing one would free a
    // number below the ended connection's.
    pollfd connected{ready[0], POLLIN, 0};
    EXPECT_EQ(::poll(&connected, 1, 20000), 1) << "the agent of 4242 could not connect";
    EXPECT_TRUE(eventually([&] { return on([&] { return registry->has_agent(4242); }); }));
    EXPECT_FALSE(on([&] { return registry->has_agent(0); }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Both connections have left before the steps' state goes.
    EXPECT_TRUE(wait_for([&] { return forgotten == 2; }));
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

// Console reports are handled from the owner the console watch looked up:
// however many come, none makes the registry look the owner up again.
TEST_F(Registry, ConsoleReportsNeverLookTheOwnerUp)
{
    const int fd = agent(false);
    const int looks = owner_looks.load();
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(ch::write_frame(fd, ch::console_message(i % 2 == 0)));
    const mirn::fut<int> probe = run("probe", {{"session", std::to_string(::getuid())}});
    std::string frame;
    ASSERT_TRUE(ch::read_frame(fd, frame));
    // The last report, then one that completes once every report is handled.
    ASSERT_TRUE(ch::write_frame(fd, ch::console_message(true)));
    ASSERT_TRUE(ch::write_frame(fd, ch::exit_message("probe", 5)));
    EXPECT_EQ(probe.sync(20000, false), 5);
    EXPECT_EQ(on([&] { return registry->console_uids().count(::getuid()); }), 1u);
    EXPECT_EQ(owner_looks.load(), looks);
}

// While the service thread is busy, a connection's frames wait unread in
// its socket once a few are queued: an agent cannot fill the service's
// queue.
TEST_F(Registry, AConnectionHasAFewFramesInFlightAtMost)
{
    const int fd = agent(false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop.as_executor().post([released] { released.wait(); });
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string big = ch::output_message("nobody", std::string(60000, 'o'));
    int written = 0;
    while (written < 60 && ch::write_frame(fd, big))
        ++written;
    release.set_value();
    EXPECT_LT(written, 60) << "every frame was taken while none could be handled";
}

TEST_F(Registry, AConsoleOwnerChangeStartsTheConsoleCheck)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the console to another user needs root";
    console_owner = 4242;
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 4242, 4242), 0);
    EXPECT_TRUE(eventually([&] { return touches.load() >= 1; }));
}

TEST_F(Registry, ConsoleCheckTouchesEvery300MsUntilTheOwnersAgentReports)
{
    console_owner = ::getuid();
    on([this] {
        registry->check_console();
        return 0;
    });
    EXPECT_EQ(touches, 1);
    for (int i = 0; i < 3; ++i) {
        std::function<void()> next;
        {
            std::lock_guard l(m);
            ASSERT_EQ(timers.size(), 1u);
            EXPECT_EQ(timers[0].first, 300);
            next = std::move(timers[0].second);
            timers.clear();
        }
        on([&] {
            next();
            return 0;
        });
    }
    EXPECT_EQ(touches, 4);
    agent(true);
    std::function<void()> next;
    {
        std::lock_guard l(m);
        next = std::move(timers.at(0).second);
        timers.clear();
    }
    on([&] {
        next();
        return 0;
    });
    EXPECT_EQ(touches, 4) << "the owner's agent reported";
    std::lock_guard l(m);
    EXPECT_TRUE(timers.empty());
}

pid_t sleeper()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", nullptr);
        ::_exit(127);
    }
    return pid;
}

int status_of(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(Registry, SessionBoundProcessesOfUsersOffTheConsoleAreKilled)
{
    const int fd = agent(true);
    const pid_t stays = sleeper();
    const pid_t killed = sleeper();
    on([&] {
        registry->session_bound(true, stays, ::getuid(), int(::syscall(SYS_pidfd_open, stays, 0)));
        // Nobody of uid+1 is on the console: killed at once.
        registry->session_bound(true, killed, ::getuid() + 1, int(::syscall(SYS_pidfd_open, killed, 0)));
        return 0;
    });
    const int k = status_of(killed);
    EXPECT_TRUE(WIFSIGNALED(k) && WTERMSIG(k) == SIGKILL);
    EXPECT_EQ(on([&] { return registry->session_bound_count(::getuid() + 1); }), 0u);
    ASSERT_TRUE(ch::write_frame(fd, ch::console_message(false)));
    const int s = status_of(stays);
    EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL);
    EXPECT_EQ(on([&] { return registry->session_bound_count(::getuid()); }), 0u);
}

TEST(ExitMonitor, EveryWatchOfAPidCompletesAtItsExit)
{
    const pid_t child = sleeper();
    const int fd = daemon_impl::open_requester(child, ::getuid());
    ASSERT_GE(fd, 0);
    daemon_impl::exit_monitor monitor;
    const mirn::fut<int> a = monitor.watch(child, fd);
    const mirn::fut<int> b = monitor.watch(child, daemon_impl::open_requester(child, ::getuid()));
    EXPECT_EQ(monitor.watched(), 1u);
    EXPECT_TRUE(a.pending());
    ::kill(child, SIGTERM);
    EXPECT_EQ(a.sync(20000, false), 0);
    EXPECT_EQ(b.sync(20000, false), 0);
    status_of(child);
    EXPECT_EQ(monitor.watched(), 0u);
}

TEST(ExitMonitor, OnlyALiveProcessOfTheRequesterIsWatched)
{
    const pid_t child = sleeper();
    EXPECT_EQ(daemon_impl::open_requester(child, ::getuid() + 1), -1);
    EXPECT_EQ(errno, EPERM);
    ::kill(child, SIGKILL);
    status_of(child);
    EXPECT_EQ(daemon_impl::open_requester(child, ::getuid()), -1);
}

} // namespace
