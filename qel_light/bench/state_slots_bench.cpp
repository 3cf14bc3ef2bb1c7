// State get and set from the fixture plug-in through the state slots, next
// to the same calls through the state interface inside the host and on a
// configuration view.
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/configuration.h>

#include <mirn-rpt/core/init.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

using qeljson::element;

namespace {

constexpr int64_t batch = 1000;

bool loaded()
{
    static const bool ok = [] {
        ::setenv("QEL_SYSTEM_ROOT", "/nonexistent-bench-root", 1);
        auto *library = new mirn::init(nullptr);
        qel_light::plugin_def::startup(library, false);
        return plugin::load_static_path(QEL_FX_GOOD);
    }();
    return ok;
}

void from_fixture(benchmark::State &state, const char *name)
{
    if (!loaded()) {
        state.SkipWithError("fixture did not load");
        return;
    }
    plugin::state(plugin::get_root_state()).state_set("bench.value", 7);
    const std::string n = name;
    int64_t count = batch;
    while (state.KeepRunningBatch(batch))
        plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&n), &count);
}

void BM_FixtureGet(benchmark::State &state)
{
    from_fixture(state, "fx.bench_get");
}
void BM_FixtureSet(benchmark::State &state)
{
    from_fixture(state, "fx.bench_set");
}

void BM_HostStateGet(benchmark::State &state)
{
    loaded();
    plugin::state root(plugin::get_root_state());
    root.state_set("bench.value", 7);
    element out;
    for (auto _ : state)
        benchmark::DoNotOptimize(root.state_get("bench.value", out));
}
void BM_HostStateSet(benchmark::State &state)
{
    loaded();
    plugin::state root(plugin::get_root_state());
    element value;
    value.make_number() = 7;
    for (auto _ : state)
        benchmark::DoNotOptimize(root.state_set("bench.value", value));
}

void BM_ConfigurationGet(benchmark::State &state)
{
    loaded();
    qel_light::configuration_ref view = qel_light::configuration_simple("");
    element value;
    value.make_number() = 7;
    view->set("bench.value", value);
    element out;
    for (auto _ : state)
        benchmark::DoNotOptimize(view->get("bench.value", out));
}
void BM_ConfigurationSet(benchmark::State &state)
{
    loaded();
    qel_light::configuration_ref view = qel_light::configuration_simple("");
    element value;
    value.make_number() = 7;
    for (auto _ : state)
        view->set("bench.value", value);
}

} // namespace

BENCHMARK(BM_FixtureGet);
BENCHMARK(BM_HostStateGet);
BENCHMARK(BM_ConfigurationGet);
BENCHMARK(BM_FixtureSet);
BENCHMARK(BM_HostStateSet);
BENCHMARK(BM_ConfigurationSet);
BENCHMARK_MAIN();
