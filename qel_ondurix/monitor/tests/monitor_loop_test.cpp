// The monitor's loop (tray, registration, ending), its tray-status watch
// and the program's start-up.
#include "monitor_fixture.h"

#include <qel_ondurix/monitor/monitor_ipc_handler.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <support/run_as.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace monitor_test {
namespace {

std::string tray_record(bool show)
{
    std::string p;
    mirn_packet<int>::push(p, 77);
    mirn_packet<bool>::push(p, show);
    return p;
}

using MonitorLoop = monitor_fixture;

TEST_F(MonitorLoop, TrayRunsWhileShownAndRegistersItsPid)
{
    write_file(root + "/fake/argv_recorder.sleep", "60");
    monitor_running::update_service(tray_record(true));
    monitor_loop_pass();
    ASSERT_TRUE(has_process("tray"));
    const int tray_pid = process("tray")->proc_id();
    EXPECT_TRUE(g_register_monitor);
    monitor_loop_pass();
    ASSERT_TRUE(service->wait_for(1, 5000));
    EXPECT_EQ(described()[0], "monitor\t4242\t" + std::to_string(::getpid()) + "\t" + std::to_string(::getpid()) +
                                  "\t" + std::to_string(tray_pid));
    ASSERT_TRUE(net_test::eventually([&] { return !runs().empty(); }));
    EXPECT_EQ(run_args(runs()[0]), "tray");

    monitor_running::update_service(tray_record(false));
    monitor_loop_pass();
    EXPECT_TRUE(process("tray")->done()) << "killed in the pass that saw the change";
    monitor_loop_pass();
    EXPECT_FALSE(has_process("tray"));
    monitor_loop_pass();
    EXPECT_EQ(service->packets().size(), 1u) << "a tray's end is not reported";
}

TEST_F(MonitorLoop, DeadTrayIsStartedAgainAndRegisteredAgain)
{
    write_file(root + "/fake/argv_recorder.sleep", "60");
    monitor_running::update_service(tray_record(true));
    ASSERT_TRUE(pass_until_packets(1));
    ASSERT_TRUE(process("tray"));
    const int first = process("tray")->proc_id();
    // It has recorded its run before it is killed.
    ASSERT_TRUE(net_test::eventually([&] { return runs().size() == 1; }));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // A later pass finds it dead, starts another and registers that one.
    ASSERT_TRUE(pass_until_packets(2));
    ASSERT_TRUE(process("tray"));
    const int second = process("tray")->proc_id();
    EXPECT_NE(second, first);
    const std::string self = std::to_string(::getpid());
    const std::string head = "monitor\t4242\t" + self + "\t" + self + "\t";
    EXPECT_EQ(described(), (std::vector<std::string>{head + std::to_string(first), head + std::to_string(second)}));
    ASSERT_TRUE(net_test::eventually([&] { return runs().size() == 2; }));
    EXPECT_EQ(run_args(runs()[1]), "tray");
}

TEST_F(MonitorLoop, LoginWindowNeverRunsTheTray)
{
    g_current_session = 0;
    monitor_running::update_service(tray_record(true));
    monitor_loop_pass();
    EXPECT_FALSE(has_process("tray"));
    EXPECT_FALSE(g_register_monitor);
}

TEST_F(MonitorLoop, EndingKillsOnlyTheTray)
{
    write_file(root + "/fake/argv_recorder.sleep", "60");
    monitor_running::update_service(tray_record(true));
    monitor_loop_pass();
    mirn::refc_obj<process_starter> job(new process_starter("qel"));
    job->command_line = ARGV_RECORDER;
    ASSERT_TRUE(job->start());
    {
        const mirn::global_lock lock;
        g_processes["qel"] = job;
    }
    monitor_running::on_monitor_terminate();
    EXPECT_FALSE(monitor_loop_pass());
    monitor_stop_processes();
    EXPECT_TRUE(process("tray")->done());
    EXPECT_FALSE(job->done());
}

TEST_F(MonitorLoop, RegistrationRequestIsSentOnTheNextPass)
{
    g_register_monitor = true;
    monitor_loop_pass();
    ASSERT_TRUE(service->wait_for(1, 5000));
    EXPECT_EQ(service->packets()[0].bytes, monitor_packet(4242, int(::getpid()), int(::getpid()), -1));
    EXPECT_FALSE(g_register_monitor);
}

TEST_F(MonitorLoop, TrayStatusRecordSetsShowTray)
{
    struct row {
        const char *what;
        std::string content;
        bool show;
    } rows[] = {
        {"on", tray_record(true), true},
        {"off", tray_record(false), false},
        {"empty", "", false},
        {"not a record", "xyz", false},
    };
    for (const row &r : rows) {
        monitor_running::show_tray = !r.show;
        monitor_running::update_service(r.content);
        EXPECT_EQ(monitor_running::show_tray, r.show) << r.what;
    }
}

TEST_F(MonitorLoop, TrayStatusCountsOnlyARootOwnedRegularFile)
{
    const std::string dir = root + "/Library/QelRuntime/status";
    write_file(dir + "/good", tray_record(true));
    write_file(dir + "/foreign", tray_record(true));
    ASSERT_EQ(::chown((dir + "/foreign").c_str(), 4242, 4242), 0);
    std::filesystem::create_symlink(dir + "/good", dir + "/link");
    std::filesystem::create_directory(dir + "/folder");
    struct row {
        const char *name;
        bool read;
    } rows[] = {{"good", true}, {"foreign", false}, {"link", false}, {"folder", false}, {"missing", false}};
    for (const row &r : rows) {
        std::string bytes;
        EXPECT_EQ(read_tray_status(dir + "/" + r.name, bytes), r.read) << r.name;
    }
}

TEST_F(MonitorLoop, TrayStatusFileIsWatched)
{
    const std::string path = root + "/Library/QelRuntime/status/tray_status";
    replace_file(path, tray_record(true));
    auto endpoint = mirn::ipc::create<monitor_ipc_handler>(jox_utils::monitor_pipe_name(4242));
    auto show = [] {
        const mirn::global_lock lock;
        return monitor_running::show_tray;
    };
    EXPECT_TRUE(show()) << "read once at start";
    replace_file(path, "");
    EXPECT_TRUE(net_test::eventually([&] { return !show(); }, 10000)) << "an empty file means no tray";
    replace_file(path, tray_record(true));
    EXPECT_TRUE(net_test::eventually(show, 10000));
    // Every user may write into the folder: a file that is not root's
    // switches the tray off.
    write_file(path + ".new", tray_record(true));
    ASSERT_EQ(::chown((path + ".new").c_str(), 4242, 4242), 0);
    std::filesystem::rename(path + ".new", path);
    EXPECT_TRUE(net_test::eventually([&] { return !show(); }, 10000));
}

// The program itself, started under the test's system root.
class MonitorProgram : public monitor_fixture {
protected:
    std::vector<std::string> env() const
    {
        return {"QEL_SYSTEM_ROOT=" + root, "TMPDIR=" + root + "/tmp", "PATH=/usr/bin:/bin", "HOME=" + root};
    }
    std::string log_path(int uid) const
    {
        return root + "/Library/QelRuntime/jox_monitor_" + std::to_string(uid) + ".out";
    }
};

TEST_F(MonitorProgram, AnyArgumentEndsAfterTheLogSetUp)
{
    child_run monitor(MONITOR_PROGRAM, {"x"}, env());
    EXPECT_EQ(monitor.wait(20000), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(log_path(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(root + "/tmp/qel_ondurix_monitor_0.ipc"));
    EXPECT_EQ(service->packets().size(), 0u);
}

TEST_F(MonitorProgram, RunsRegistersAndEndsOnQuit)
{
    child_run monitor(MONITOR_PROGRAM, {}, env());
    ASSERT_TRUE(service->wait_for(1, 20000));
    EXPECT_EQ(described()[0], "monitor\t0\t" + std::to_string(monitor.pid()) + "\t" + std::to_string(monitor.pid()));

    // A second monitor of the same user finds the first and kills itself;
    // the first registers again.
    child_run second(MONITOR_PROGRAM, {}, env());
    EXPECT_EQ(second.wait(20000), 128 + SIGKILL);
    EXPECT_TRUE(service->wait_for(2, 20000));
    EXPECT_NE(read_file(log_path(0)).find("monitor already running"), std::string::npos);

    child_run quit(MONITOR_CTL, {"0", "quit"}, env());
    EXPECT_EQ(quit.wait(20000), 0);
    EXPECT_EQ(monitor.wait(20000), 128 + SIGKILL) << "the monitor ends by killing itself";
    EXPECT_NE(read_file(log_path(0)).find("done"), std::string::npos);
}

TEST_F(MonitorProgram, EndpointThatCannotBeMadeEndsWithStatusOne)
{
    std::filesystem::remove_all(root + "/tmp");
    write_file(root + "/tmp", "not a folder");
    child_run monitor(MONITOR_PROGRAM, {}, env());
    EXPECT_EQ(monitor.wait(20000), 1);
}

TEST_F(MonitorProgram, EndpointAdmitsOnlyRootAndItsOwnUser)
{
    if (!mirn_test::reachable_by(4243, {MONITOR_CTL}))
        GTEST_SKIP() << "uid 4243 cannot run programs of this build tree (a folder above it is closed to other "
                     << "users): " << MONITOR_CTL;
    // The folders are open to everyone, so only the peer check decides.
    for (const char *d : {"", "/tmp", "/Library", "/Library/QelRuntime"})
        std::filesystem::permissions(root + d, std::filesystem::perms(0777));
    std::filesystem::permissions(root + "/tmp", std::filesystem::perms(01777));
    auto endpoint = mirn::ipc::create<monitor_ipc_handler>(jox_utils::monitor_pipe_name(0));
    struct row {
        uid_t uid;
        int status;
    } rows[] = {{0, 0}, {4243, 1}};
    for (const row &r : rows) {
        child_run ping(MONITOR_CTL, {"0", "ping"}, env(), r.uid);
        EXPECT_EQ(ping.wait(20000), r.status) << r.uid;
    }
}

// The pid the last registration names as the tray's: the packet's fifth
// field, 0 when it carries none.
int tray_pid_of(const std::string &described)
{
    std::vector<std::string> fields;
    std::istringstream in(described);
    for (std::string f; std::getline(in, f, '\t');)
        fields.push_back(f);
    return fields.size() == 5 ? std::stoi(fields[4]) : 0;
}

// True once the process has ended, waited for on its pidfd (any process,
// not only a child), at most timeout_ms.
bool ends_within(int pid, int timeout_ms)
{
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready == 1;
}

TEST_F(MonitorProgram, AKilledMonitorTakesItsTrayAlongAndTheNextStartsOne)
{
    constexpr uid_t user = 4243;
    if (!mirn_test::reachable_by(user, {MONITOR_PROGRAM}))
        GTEST_SKIP() << "uid 4243 cannot run programs of this build tree (a folder above it is closed to other "
                     << "users): " << MONITOR_PROGRAM;
    for (const char *d : {"", "/Library", "/install", "/install/Qel Ondurix"})
        std::filesystem::permissions(root + d, std::filesystem::perms(0755));
    for (const char *d : {"/tmp", "/fake", "/Library/QelRuntime"})
        std::filesystem::permissions(root + d, std::filesystem::perms(01777));
    write_file(root + "/fake/argv_recorder.sleep", "60");
    replace_file(root + "/Library/QelRuntime/status/tray_status", tray_record(true));
    const std::string program = install + "/QelOndurixMonitor";
    install_program(MONITOR_PROGRAM, program);

    int tray = 0;
    {
        child_run first(program, {}, env(), user);
        // Registered again once its tray runs: that packet names the tray.
        ASSERT_TRUE(service->wait_for(2, 20000));
        tray = tray_pid_of(described()[1]);
        ASSERT_GT(tray, 0) << described()[1];
        ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
        EXPECT_EQ(first.wait(20000), 128 + SIGKILL);
    }
    if (!ends_within(tray, 20000)) {
        ::kill(tray, SIGKILL);
        FAIL() << "the tray " << tray << " outlived its monitor";
    }

    child_run next(program, {}, env(), user);
    ASSERT_TRUE(service->wait_for(4, 20000));
    const int second = tray_pid_of(described()[3]);
    EXPECT_GT(second, 0) << described()[3];
    EXPECT_NE(second, tray);
    next.terminate(20000);
}

} // namespace
} // namespace monitor_test

namespace monitor_test {
namespace {

TEST_F(MonitorLoop, UnchangedTrayStatusBytesChangeNothing)
{
    const std::string path = root + "/Library/QelRuntime/status/tray_status";
    replace_file(path, tray_record(true));
    auto endpoint = mirn::ipc::create<monitor_ipc_handler>(jox_utils::monitor_pipe_name(4242));
    // The test's calls are the only readers: the endpoint's own watch of
    // the folder would apply the same files at times of its choosing.
    endpoint->stop_notifier();
    auto show = [] {
        const mirn::global_lock lock;
        return monitor_running::show_tray;
    };
    ASSERT_TRUE(show());
    {
        const mirn::global_lock lock;
        monitor_running::show_tray = false;
    }
    endpoint->update_tray_status();
    EXPECT_FALSE(show()) << "the same bytes are not applied again";
    std::filesystem::remove(path);
    endpoint->update_tray_status();
    EXPECT_FALSE(show()) << "a missing file keeps the value";
    replace_file(path, tray_record(true));
    endpoint->update_tray_status();
    EXPECT_FALSE(show()) << "still the bytes last acted on";
    replace_file(path, tray_record(false));
    endpoint->update_tray_status();
    replace_file(path, tray_record(true));
    endpoint->update_tray_status();
    EXPECT_TRUE(show());
}

} // namespace
} // namespace monitor_test

namespace monitor_test {
namespace {

TEST_F(MonitorProgram, StartLogsTheProgramAndItsWordCountNotTheWords)
{
    child_run monitor(MONITOR_PROGRAM, {}, env());
    ASSERT_TRUE(service->wait_for(1, 20000));
    child_run start(MONITOR_CTL, {"0", "start", "qel", std::string(ARGV_RECORDER) + " --code s3cr3t-c0de"}, env());
    EXPECT_EQ(start.wait(20000), 0);
    ASSERT_TRUE(service->wait_for(2, 20000)) << "the program's end is reported";
    child_run quit(MONITOR_CTL, {"0", "quit"}, env());
    EXPECT_EQ(quit.wait(20000), 0);
    EXPECT_EQ(monitor.wait(20000), 128 + SIGKILL);
    const std::string log = read_file(root + "/Library/QelRuntime/jox_monitor_0.out");
    EXPECT_NE(log.find(std::string("starting: ") + ARGV_RECORDER + ", 3"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

} // namespace
} // namespace monitor_test
