// Configuration store reads (one file read per call) and writes (temporary
// file and rename), and what testing a feature flag costs.
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/config_store.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string g_root;

// A temporary system root and home, removed at exit.
void setup_root()
{
    if (!g_root.empty())
        return;
    char dir[] = "/tmp/config-bench-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    g_root = dir;
    ::mkdir((g_root + "/etc").c_str(), 0755);
    setenv("QEL_SYSTEM_ROOT", g_root.c_str(), 1);
    setenv("HOME", g_root.c_str(), 1);
    xstd::init_storage();
    atexit([] { (void)!system(("rm -rf '" + g_root + "'").c_str()); });
}

void BM_ConfigGet(benchmark::State &state)
{
    setup_root();
    xstd::set_config_string_ex(xstd::system, "Grid\\conn\\setting", std::string(64, 'v'), xstd::file);
    for (auto _ : state)
        benchmark::DoNotOptimize(xstd::get_config_string_ex(xstd::system, "Grid\\conn\\setting"));
}
BENCHMARK(BM_ConfigGet);

void BM_ConfigSet(benchmark::State &state)
{
    setup_root();
    const std::string value(64, 'v');
    for (auto _ : state)
        xstd::set_config_string_ex(xstd::system, "Grid\\conn\\setting", value, xstd::file);
}
BENCHMARK(BM_ConfigSet);

void BM_FlagBoundTest(benchmark::State &state)
{
    setup_root();
    mirn_flag_init_system();
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn_rpt_flag_2017_10_18_enable_range_ip_matcher());
}
BENCHMARK(BM_FlagBoundTest);

// Before the registry exists every test derives the key and searches.
void BM_FlagFind(benchmark::State &state)
{
    setup_root();
    flag::init_item_api *r = mirn_flag_init_system();
    for (auto _ : state)
        benchmark::DoNotOptimize(r->find("2017-10-18 enable range ip matcher")->enabled());
}
BENCHMARK(BM_FlagFind);

} // namespace

BENCHMARK_MAIN();
