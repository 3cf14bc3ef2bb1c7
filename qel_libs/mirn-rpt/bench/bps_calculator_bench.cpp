// The calculator's per-call cost with a full window: one amount per
// millisecond of a fake clock keeps 30 s of amounts (30,000 entries), the
// most a transfer that records every millisecond leaves behind.
#include <mirn-rpt/relay/bps_calculator.h>

#include <benchmark/benchmark.h>

namespace {

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

mirn::bps_calculator filled(int64_t span_ms)
{
    mirn::bps_calculator c(&fake_clock);
    for (int64_t i = 0; i < span_ms; ++i, ++g_now)
        c.sent(1400, i % 16 == 0);
    return c;
}

void BM_Sent(benchmark::State &state)
{
    mirn::bps_calculator c = filled(mirn::bps_calculator::amount_window);
    for (auto _ : state) {
        ++g_now;
        c.sent(1400, false);
    }
    benchmark::DoNotOptimize(c.packs().size());
}

// One burst every 16 ms: a minute of them (3,750) is counted by each ack.
void BM_Ack(benchmark::State &state)
{
    mirn::bps_calculator c = filled(1000);
    for (auto _ : state) {
        g_now += 16;
        c.sent(1400, true);
        c.ack();
    }
    benchmark::DoNotOptimize(c.last_rate);
}

// Walks the amounts of the window once per limit window.
void BM_CheckBps(benchmark::State &state)
{
    mirn::bps_calculator c = filled(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(c.check_bps(1000));
}

} // namespace

BENCHMARK(BM_Sent);
BENCHMARK(BM_Ack);
BENCHMARK(BM_CheckBps)->Arg(100)->Arg(mirn::bps_calculator::amount_window);

BENCHMARK_MAIN();
