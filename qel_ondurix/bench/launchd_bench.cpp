// Ratios within one run:
// - a job-submission message built and its reply head read, next to plain
//   string appends of the same bytes;
// - a watch-file touch (temporary name, mode, owner, rename) next to a
//   plain rewrite of the same file.
#include <osx/launchd.h>
#include <osx/launchd_exec.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace launchd_bench {

const std::vector<std::string> command = {"/bin/launchctl", "load", "-S", "Aqua",
                                          "/Library/LaunchAgents/net.dravo.qelondurix.agent.plist"};

void BM_SubmitMessageEncodeDecode(benchmark::State &state)
{
    for (auto _ : state) {
        std::string reply = osx::launchd_message(osx::launchd_submit_request(command));
        reply.erase(0, 16);
        osx::launch_data head;
        head.pop(reply);
        benchmark::DoNotOptimize(head.type);
    }
}
BENCHMARK(BM_SubmitMessageEncodeDecode);

void BM_SubmitMessageBaselineAppends(benchmark::State &state)
{
    const std::string bytes = osx::launchd_message(osx::launchd_submit_request(command));
    for (auto _ : state) {
        std::string out;
        for (size_t at = 0; at < bytes.size(); at += 8)
            out.append(bytes, at, 8);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SubmitMessageBaselineAppends);

struct folder {
    folder()
    {
        char dir_template[] = "/tmp/launchd-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
    }
    ~folder() { std::filesystem::remove_all(dir); }
    std::string dir;
};

void BM_WatchFileTouch(benchmark::State &state)
{
    const folder f;
    for (auto _ : state)
        osx::launchd_agent_touch(f.dir + "/monitor");
}
BENCHMARK(BM_WatchFileTouch);

void BM_WatchFileBaselineWrite(benchmark::State &state)
{
    const folder f;
    const std::string path = f.dir + "/monitor";
    const std::string stamp = "2026-12-17T16:30:00Z";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
        benchmark::DoNotOptimize(::write(fd, stamp.data(), stamp.size()));
        ::close(fd);
    }
}
BENCHMARK(BM_WatchFileBaselineWrite);

} // namespace launchd_bench
