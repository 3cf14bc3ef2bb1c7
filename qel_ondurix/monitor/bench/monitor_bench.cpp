// Ratios within one run:
// - the monitor's start of a program (command line split, checks, fork and
//   exec) until the child ends, next to posix_spawn and waitpid of the same
//   program with the same arguments;
// - one loop pass over 100 watched programs that still run, next to a
//   waitpid(WNOHANG) sweep over 100 such children.
#include "../../bench/bench_app.h"

#include <qel_ondurix/monitor/monitor_main.h>
#include <qel_ondurix/monitor/monitor_state.h>
#include <qel_ondurix/monitor/process_starter.h>

#include <mirn-rpt/core/global_lock_scope.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace monitor_bench {

const char *const program = "/bin/true";

void BM_MonitorStartToExit(benchmark::State &state)
{
    ondurix_bench::library();
    for (auto _ : state) {
        mirn::refc_obj<process_starter> starter(new process_starter("bench"));
        starter->command_line = std::string(program) + " 'a b' c";
        if (!starter->start()) {
            state.SkipWithError("start failed");
            break;
        }
        while (!starter->done()) {
        }
    }
}
BENCHMARK(BM_MonitorStartToExit)->UseRealTime();

void BM_MonitorStartBaselinePosixSpawn(benchmark::State &state)
{
    char *argv[] = {const_cast<char *>(program), const_cast<char *>("a b"), const_cast<char *>("c"), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
        }
    }
}
BENCHMARK(BM_MonitorStartBaselinePosixSpawn)->UseRealTime();

void BM_MonitorLoopPass100(benchmark::State &state)
{
    ondurix_bench::library();
    monitor_running::running = true;
    {
        const mirn::global_lock lock;
        for (int i = 0; i < 100; ++i) {
            mirn::refc_obj<process_starter> starter(new process_starter("p" + std::to_string(1000 + i)));
            starter->command_line = "/bin/sleep 600";
            if (starter->start())
                g_processes[starter->name] = starter;
        }
    }
    for (auto _ : state)
        monitor_loop_pass();
    const mirn::global_lock lock;
    g_processes.clear(); // kills the children
}
BENCHMARK(BM_MonitorLoopPass100);

void BM_MonitorLoopBaselineWaitpidSweep100(benchmark::State &state)
{
    std::vector<pid_t> children;
    char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("600"), nullptr};
    for (int i = 0; i < 100; ++i) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0)
            children.push_back(pid);
    }
    for (auto _ : state) {
        int ended = 0;
        for (pid_t pid : children) {
            int status = 0;
            ended += waitpid(pid, &status, WNOHANG) > 0;
        }
        benchmark::DoNotOptimize(ended);
    }
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_MonitorLoopBaselineWaitpidSweep100);

} // namespace monitor_bench
