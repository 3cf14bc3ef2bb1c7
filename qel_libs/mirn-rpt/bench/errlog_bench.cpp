// What logging costs the caller: per-call latency percentiles with eight
// threads logging at once while the writer thread drains to a file.
#include <mirn-rpt/core/errlog.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

std::string g_dir;

void setup_log()
{
    // The benchmark function is entered again for each trial run, so a directory that already
    // exists is kept.
    if (!g_dir.empty())
        return;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/errlog-bench-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    g_dir = dir;
    mirn::errlog::enable_errlog_stderr(false);
    mirn::errlog::set_log_file(g_dir + "/bench.log");
    mirn::errlog::set_cut_size(8 << 20);
}

void BM_ErrlogCallerLatency(benchmark::State &state)
{
    // Only thread 0 configures the log. The library holds all threads at the start of the timed
    // loop until each has arrived, so no line is logged before the setup is done.
    if (state.thread_index() == 0)
        setup_log();
    mirn::errlog log("bench");
    std::vector<double> samples;
    samples.reserve(1 << 16);
    std::string text = "connection " + std::to_string(state.thread_index()) + " sent 1400 bytes in frame ";
    int i = 0;
    for (auto _ : state) {
        // The text is built before the clock is read, so formatting does not count towards the
        // samples.
        std::string line = text + std::to_string(i++);
        auto start = std::chrono::steady_clock::now();
        log.log(0, line);
        auto end = std::chrono::steady_clock::now();
        // Samples stop at the reserved capacity, so the vector never reallocates during the run;
        // the percentiles then describe each thread's earliest calls.
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Takes the element at the truncated position: with 1000 samples, p99 reads index 989.
    auto pct = [&](double p) { return samples.empty() ? 0.0 : samples[size_t(p * double(samples.size() - 1))]; };
    // Each thread computes its own percentile and kAvgThreads averages them, so the figure is a
    // mean of eight percentiles, not one over all samples.
    state.counters["p50_ns"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        mirn::errlog::wait_for_flush();
    }
}
BENCHMARK(BM_ErrlogCallerLatency)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The log has to be flushed before its directory is removed below.
    mirn::errlog::wait_for_flush();
    if (!g_dir.empty()) {
        std::string cmd = "rm -rf '" + g_dir + "'";
        if (system(cmd.c_str()) != 0)
            return 1;
    }
    return 0;
}
