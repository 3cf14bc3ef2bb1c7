// What an agent loop pays at every step for asking the settings model (one
// console-user query and three file-date reads while someone is logged in),
// and what a process lookup pays for reading the whole process table.
#include "CYNX2Settings.h"
#include "CZQSystemPropertyX.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// Builds a throwaway system root with the settings files and a console user, and removes it when
// the benchmark function returns. It has to be constructed before the settings are asked for,
// because CZQSystemRoot looks at the variable on each call.
struct BenchRoot
{
    std::string root;
    BenchRoot()
    {
        // mkdtemp overwrites the X characters in place, so the string itself holds the real name
        // afterwards.
        std::string pattern = "/tmp/agent-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        root = pattern;
        setenv("VELMO_SYSTEM_ROOT", root.c_str(), 1);
        const std::string conf = root + "/usr/local/VelmoMacAgent/conf/";
        std::filesystem::create_directories(conf);
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/dev");
        std::ofstream(conf + "setting.conf") << "<ynx2><general_sending_interval>60</general_sending_interval></ynx2>";
        for (const char *file : {"system.conf", "environment.conf", "version.conf"})
            std::ofstream(conf + file) << "<ynx2_system><agent_id>a</agent_id></ynx2_system>";
        std::ofstream(conf + "data.conf") << "<ynx2><sendAsset>1</sendAsset></ynx2>";
        // The entry carries this process's effective user id, which also owns the dev/console file
        // created next, so that owner maps to alice within this root.
        std::ofstream(root + "/etc/passwd") << "alice:x:" << geteuid() << ":20::/Users/alice:/bin/zsh\n";
        std::ofstream(root + "/dev/console") << "";
    }
    ~BenchRoot()
    {
        CYNX2Settings::resetForTesting();
        unsetenv("VELMO_SYSTEM_ROOT");
        std::filesystem::remove_all(root);
    }
};

void SettingsStepWithConsoleUser(benchmark::State &state)
{
    BenchRoot root;
    // Work that only a first call does is kept out of the timed loop.
    CYNX2Settings::getCYNX2Settings();
    for (auto _ : state)
        benchmark::DoNotOptimize(CYNX2Settings::getCYNX2Settings()->getSendInterval());
}
BENCHMARK(SettingsStepWithConsoleUser);

void WholeProcessTable(benchmark::State &state)
{
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    for (auto _ : state) {
        CZQSystemPropertyX::getBSDProcessList(processes);
        benchmark::DoNotOptimize(processes.data());
    }
    // The time depends on how many processes the machine runs, so the count found by the last pass
    // is reported beside it.
    state.counters["processes"] = static_cast<double>(processes.size());
}
BENCHMARK(WholeProcessTable);

} // namespace
