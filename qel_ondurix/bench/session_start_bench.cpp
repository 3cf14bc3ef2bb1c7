// Ratios within one run:
// - a monitor "start" round trip (the launcher's waits, the packet, the
//   reply check and its table) next to the same packet on a bare echo
//   endpoint of the base library;
// - an operator's code to the session host's exec (the start object, the
//   command line, the restart helper's run through the base library's
//   process class, the launcher and a monitor that forks and execs the
//   host) next to the helper's run the same way and a plain fork, exec and
//   wait of the host, and next to the helper's run and the host's start
//   packet sent straight to the same forking monitor. Each counts the
//   helper runs and the host execs that ended with status 0 and fails
//   unless every iteration had one of each, so a start that silently ran
//   nothing cannot pass for a fast one.
// First: the process header has a member named like a Qt keyword.
#include <mirn-rpt/data/process.h>

#include "bench_app.h"

#include <qel_ondurix/connection/jox_qellight.h>
#include <qel_ondurix/service/jox_monitor_wire.h>
#include <qel_ondurix/service/jox_svc_mon_osx.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/ipc.h>

#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QPointer>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace session_start_bench {

// fork, execv, waitpid: the least a start of a program costs. True when
// the program ran and ended with status 0.
bool fork_exec(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs and counts the helper as the start runs it; an exec of the host the
// monitor made counts on the monitor.
struct run_counts {
    std::atomic<long long> helpers{0}, hosts{0};
    // One of each per iteration, else the figure is no figure.
    void check(benchmark::State &state) const
    {
        state.counters["helper_runs"] = double(helpers.load());
        state.counters["host_execs"] = double(hosts.load());
        if (helpers.load() != (long long)state.iterations() || hosts.load() != (long long)state.iterations())
            state.SkipWithError("not every iteration ran the helper and exec'd the host");
    }
};

struct tree {
    tree()
    {
        char dir_template[] = "/tmp/session-start-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        for (const char *d : {"/tmp", "/install", "/etc/tevrin", "/Library/QelRuntime/status"})
            std::filesystem::create_directories(dir + d);
        ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        for (const char *name : {"/install/QelLightFast", "/install/kvsc_daemon"})
            std::filesystem::copy_file("/bin/true", dir + name);
        jox_utils::set_path_install(dir + "/install");
        jox_service::JOXMonitor::hooks().console = [] { return long(::geteuid()); };
        jox_service::JOXMonitor::hooks().touch_watch_file = [] {};
        jox_service::JOXMonitor::hooks().launchd_procedure = [] { return true; };
    }
    ~tree()
    {
        jox_service::JOXMonitor::reset_hooks();
        jox_utils::set_path_install("");
        ::unsetenv("QEL_SYSTEM_ROOT");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// The console user's monitor: "ok", after running the program of a
// "start" when asked to.
class monitor : public mirn::ipc {
public:
    monitor(const std::string &name, bool run, std::atomic<long long> *runs = nullptr)
        : mirn::ipc(mirn::ipc::throw_on_error, name), run_programs(run), ran(runs)
    {}
    std::string commandReceived(const std::string &request) override
    {
        if (run_programs) {
            const jox_service::monitor_wire::start_request start = jox_service::monitor_wire::parse_start(request);
            std::vector<std::string> argv;
            mirn::parse_cmdline(start.command_line, argv, true);
            const std::string program = argv.front();
            argv.erase(argv.begin());
            if (fork_exec(program, argv) && ran)
                ++*ran;
        }
        return "ok";
    }
    const bool run_programs;
    std::atomic<long long> *const ran;
};

void BM_MonitorStartRoundTrip(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    const tree t;
    auto m = mirn::ipc::create<monitor>(jox_utils::monitor_pipe_name(::geteuid()), false);
    const QFileInfo program(QString::fromStdString(t.dir + "/install/QelLightFast"));
    for (auto _ : state) {
        auto *launcher = new jox_service::JOXMonitor(QByteArray());
        if (!launcher->startProcess(program, launcher->args))
            state.SkipWithError("not taken");
        delete launcher;
    }
}
BENCHMARK(BM_MonitorStartRoundTrip);

void BM_MonitorStartBaselineEcho(benchmark::State &state)
{
    ondurix_bench::library();
    const tree t;
    auto m = mirn::ipc::create<monitor>("bench_monitor_echo", false);
    const std::string packet = jox_service::monitor_wire::start_packet(
        {{"lock_computer", ""}}, "monitor-1", jox_service::monitor_wire::command_line(t.dir + "/x", "--wait-for-exit"));
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("bench_monitor_echo", packet, &reply) || reply != "ok")
            state.SkipWithError("no reply");
}
BENCHMARK(BM_MonitorStartBaselineEcho);

void BM_CodeToHostExec(benchmark::State &state)
{
    ondurix_bench::library();
    QCoreApplication &app = ondurix_bench::app();
    const tree t;
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\download_client", "false", xstd::file);
    run_counts counts;
    auto m = mirn::ipc::create<monitor>(jox_utils::monitor_pipe_name(::geteuid()), true, &counts.hosts);
    QObject *launcher = nullptr;
    qel_jox::QelLight::hooks().launcher_made = [&](QObject *made) { launcher = made; };
    const auto run_helper = qel_jox::QelLight::hooks().run_helper;
    qel_jox::QelLight::hooks().run_helper = [&](const std::string &program, const std::vector<std::string> &args,
                                                long long limit_s) {
        const int status = run_helper(program, args, limit_s);
        if (status == 0)
            ++counts.helpers;
        return status;
    };
    for (auto _ : state) {
        launcher = nullptr;
        QPointer<qel_jox::QelLight> light = qel_jox::QelLight::startClient(
            QPointer<qel_jox::CtrlConnection>(), "peer", {{"co_id", "op"}}, "314159", "", "", "", "42", "relay:443");
        // The monitor ran the host before it answered; the start ends here
        // as its report would end it.
        delete launcher;
        while (light) {
            app.processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    qel_jox::QelLight::reset_hooks();
    counts.check(state);
}
BENCHMARK(BM_CodeToHostExec);

void BM_CodeToHostBaselineForkExec(benchmark::State &state)
{
    ondurix_bench::library();
    const tree t;
    run_counts counts;
    // The helper runs the way the start runs it.
    const auto run_helper = qel_jox::QelLight::hooks().run_helper;
    for (auto _ : state) {
        if (run_helper(t.dir + "/install/kvsc_daemon", {"--service-check", "--service-install"}, 60) == 0)
            ++counts.helpers;
        if (fork_exec(t.dir + "/install/QelLightFast",
                      {"--wait-for-exit", "--auto-close", "--qeljox", "--connect", "314159"}))
            ++counts.hosts;
    }
    counts.check(state);
}
BENCHMARK(BM_CodeToHostBaselineForkExec);

// The same helper run, then the host's start packet straight to the same
// forking monitor: what the start object and the launcher add on top of
// the packet's round trip and the exec itself.
void BM_CodeToHostBaselineMonitorPacket(benchmark::State &state)
{
    ondurix_bench::library();
    const tree t;
    run_counts counts;
    auto m = mirn::ipc::create<monitor>("bench_monitor_fork", true, &counts.hosts);
    const auto run_helper = qel_jox::QelLight::hooks().run_helper;
    const std::string packet = jox_service::monitor_wire::start_packet(
        {{"lock_computer", ""}}, "monitor-1",
        jox_service::monitor_wire::command_line(t.dir + "/install/QelLightFast",
                                                "--wait-for-exit --auto-close --qeljox --connect 314159"));
    std::string reply;
    for (auto _ : state) {
        if (run_helper(t.dir + "/install/kvsc_daemon", {"--service-check", "--service-install"}, 60) == 0)
            ++counts.helpers;
        if (!mirn::ipc::sendCommand("bench_monitor_fork", packet, &reply) || reply != "ok")
            state.SkipWithError("no reply");
    }
    counts.check(state);
}
BENCHMARK(BM_CodeToHostBaselineMonitorPacket);

} // namespace session_start_bench
