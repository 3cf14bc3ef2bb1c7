// Ratios within one run: exec-to-exit of "QelOndurix quit" without a
// running instance next to a bare Qt console program; install_translator
// on shipped translation data next to reading that file alone.
// First: the process header has a member named like a Qt keyword.
#include <mirn-rpt/data/process.h>

#include "bench_app.h"

#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/tr_engine_packet.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// A private root and installation for the programs and the translator.
struct bench_tree {
    std::string base;
    std::string install;
    bench_tree()
    {
        char pattern[] = "/tmp/jox-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        install = base + "/Qel Ondurix";
        for (const char *d : {"/root/tmp", "/root/etc/tevrin", "/root/home", "/Qel Ondurix/translations"})
            std::filesystem::create_directories(base + d);
        std::filesystem::copy_file(QEL_ONDURIX_PROGRAM, install + "/QelOndurix");
        // Shipped data of some size: 40 languages of 300 texts.
        mirn::tr_engine shipped;
        shipped.sequence = "bench";
        for (int l = 0; l < 40; ++l) {
            const std::string code = "l" + std::to_string(l);
            shipped.languages[code] = {{"NAME", "Language " + code}, {"MATCH_MAC", code}};
            for (int t = 0; t < 300; ++t)
                shipped.tables["gui"]["main"]["Text number " + std::to_string(t)][code] =
                    "Translated text " + std::to_string(t) + " in " + code;
        }
        std::string packet;
        mirn_packet<mirn::tr_engine>::push(packet, shipped);
        std::ofstream(install + "/translations/translations", std::ios::binary) << packet;
        ::setenv("QEL_SYSTEM_ROOT", (base + "/root").c_str(), 1);
        ::setenv("TMPDIR", (base + "/root/tmp").c_str(), 1);
        ::setenv("HOME", (base + "/root/home").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~bench_tree() { std::filesystem::remove_all(base); }
};

bench_tree &tree()
{
    static bench_tree t; // removed at exit
    return t;
}

int run_to_exit(const std::string &program, const char *word)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), word, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

void QuitWithoutInstance(benchmark::State &state)
{
    const std::string program = tree().install + "/QelOndurix";
    for (auto _ : state)
        benchmark::DoNotOptimize(run_to_exit(program, "quit"));
}
BENCHMARK(QuitWithoutInstance)->Unit(benchmark::kMillisecond);

void BareQtProgram(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(run_to_exit(QEL_BARE_QT_PROGRAM, "quit"));
}
BENCHMARK(BareQtProgram)->Unit(benchmark::kMillisecond);

void InstallTranslator(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    jox_utils::set_path_install(tree().install);
    for (auto _ : state)
        jox_main::install_translator(false);
}
BENCHMARK(InstallTranslator)->Unit(benchmark::kMicrosecond);

void ReadShippedFile(benchmark::State &state)
{
    const std::string path = tree().install + "/translations/translations";
    for (auto _ : state) {
        std::string data;
        mirn::get_file(data, path);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(ReadShippedFile)->Unit(benchmark::kMicrosecond);

} // namespace
