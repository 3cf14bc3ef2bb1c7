// Extraction of a generated 50 MB update package (50 entries of 1 MB, half
// noise and half text, deflated), next to `unzip` extracting the same file.
// Both report the unpacked bytes per second.
//
//   agent-daemon-bench --benchmark_filter=Extract
#include "UpdatePackages.h"
#include "YNX2AutoUpdateUnzip.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr int64_t kEntries = 50;
constexpr int64_t kEntrySize = 1 << 20;

struct Package
{
    std::string dir;
    std::string zip;

    Package()
    {
        std::string pattern = (fs::temp_directory_path() / "velmo-unzip-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        std::vector<manager_server::ZipEntry> entries = {{"updateData/", ""}};
        uint32_t seed = 1;
        for (int64_t i = 0; i < kEntries; ++i) {
            std::string content(kEntrySize, ' ');
            for (int64_t j = 0; j < kEntrySize; ++j) {
                seed = seed * 1103515245u + 12345u;
                content[j] = j < kEntrySize / 2 ? static_cast<char>(seed >> 24) : "agent update "[j % 13];
            }
            entries.push_back({"updateData/file" + std::to_string(i), content});
        }
        zip = dir + "/source.zip";
        std::ofstream(zip, std::ios::binary) << manager_server::makeZip(entries);
    }
    ~Package()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // A fresh target folder holding a copy of the package.
    std::string freshCopy()
    {
        const std::string target = dir + "/target";
        fs::remove_all(target);
        fs::create_directories(target);
        fs::copy_file(zip, target + "/updateData.zip");
        return target;
    }
};

Package &package()
{
    static Package p;
    return p;
}

void BM_Extract50MB(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = package().freshCopy();
        state.ResumeTiming();
        YNX2AutoUpdateUnzip::doDecompress(target + "/updateData.zip");
    }
    if (fs::file_size(package().dir + "/target/updateData/file49") != static_cast<uintmax_t>(kEntrySize))
        state.SkipWithError("extraction incomplete");
    state.SetBytesProcessed(state.iterations() * kEntries * kEntrySize);
}
BENCHMARK(BM_Extract50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Extract50MBUnzip(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = package().freshCopy();
        std::string zip = target + "/updateData.zip";
        std::vector<std::string> args = {"unzip", "-q", "-o", zip, "-d", target};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        state.ResumeTiming();
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("unzip failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kEntries * kEntrySize);
}
BENCHMARK(BM_Extract50MBUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
