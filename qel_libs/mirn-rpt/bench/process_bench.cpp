// Child start-and-reap latency of mirn::process (pipes, fork, close_range,
// exec) and process::system, beside posix_spawn of the same program.
#include <mirn-rpt/data/process.h>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

// Starts a short-lived child and waits for it in each iteration, by three routes that run the same
// program, so their times compare directly. Wall time is reported because the child's work does
// not show in the benchmark thread's own CPU time.
extern char **environ;

namespace {

const char *program = "/bin/true";

void BM_ProcessStartAndWait(benchmark::State &state)
{
    for (auto _ : state) {
        mirn::process p(program, {});
        long long code = -1;
        p.wait(10, &code);
    }
}
BENCHMARK(BM_ProcessStartAndWait)->UseRealTime();

void BM_ProcessSystem(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::process::system(program, {}, 10));
}
BENCHMARK(BM_ProcessSystem)->UseRealTime();

void BM_PosixSpawn(benchmark::State &state)
{
    // argv[0] is the program path by convention, and the null pointer ends the list.
    char *argv[] = {const_cast<char *>(program), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawn)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
