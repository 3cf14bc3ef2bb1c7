// How late the timed scheduler runs a task while 10,000 other timers are
// pending: the wake-up latency of a task due at once and the lateness of a
// task due 5 ms ahead, measured from the moment it was due.
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct pending_timers {
    std::vector<int64_t> ids;
    explicit pending_timers(int count)
    {
        const int64_t far = mirn::relative_time() + 3600 * 1000;
        for (int i = 0; i < count; ++i) {
            int64_t id = 0;
            // Spread over many due times, as real timers are.
            mirn::schedule_task(&id, far + i, mirn::task_at, false, mirn::runnable{[](void *) {}, [](void *) {}, nullptr});
            ids.push_back(id);
        }
    }
    ~pending_timers()
    {
        for (int64_t id : ids)
            mirn::cancel_task(id);
    }
};

struct ran_probe {
    std::atomic<int64_t> at{0};
    static void run(void *p)
    {
        static_cast<ran_probe *>(p)->at.store(clock_type::now().time_since_epoch().count(), std::memory_order_release);
    }
    static void del(void *) {}
};

void jitter(benchmark::State &state, int64_t delay_ms, bool on_pool)
{
    pending_timers pending(static_cast<int>(state.range(0)));
    ran_probe probe;
    std::vector<double> late_us;
    for (auto _ : state) {
        probe.at.store(0);
        const auto scheduled = clock_type::now();
        // "a ms after scheduling" is exact to the clock, unlike a due time
        // given in whole milliseconds; the repeat is cancelled at once.
        int64_t id = 0;
        // Due now: a one-shot task due at clock 0, already past.
        mirn::schedule_task(&id, delay_ms, delay_ms ? mirn::task_every_after : mirn::task_at, on_pool,
                            mirn::runnable{&ran_probe::run, &ran_probe::del, &probe});
        int64_t at;
        while ((at = probe.at.load(std::memory_order_acquire)) == 0)
            std::this_thread::yield();
        mirn::cancel_task(id);
        const auto due = scheduled + std::chrono::milliseconds(delay_ms);
        late_us.push_back(std::chrono::duration<double, std::micro>(clock_type::time_point(clock_type::duration(at)) - due).count());
        state.SetIterationTime(std::chrono::duration<double>(clock_type::time_point(clock_type::duration(at)) - scheduled).count());
    }
    std::sort(late_us.begin(), late_us.end());
    if (!late_us.empty()) {
        state.counters["late_p50_us"] = late_us[late_us.size() / 2];
        state.counters["late_p99_us"] = late_us[late_us.size() * 99 / 100];
        state.counters["late_max_us"] = late_us.back();
    }
}

void BM_SchedulerJitter_DueNow(benchmark::State &state) { jitter(state, 0, false); }
void BM_SchedulerJitter_Due5ms(benchmark::State &state) { jitter(state, 5, false); }
void BM_SchedulerJitter_Due5msOnPool(benchmark::State &state) { jitter(state, 5, true); }

BENCHMARK(BM_SchedulerJitter_DueNow)->Arg(0)->Arg(10000)->UseManualTime()->Iterations(500);
BENCHMARK(BM_SchedulerJitter_Due5ms)->Arg(0)->Arg(10000)->UseManualTime()->Iterations(200);
BENCHMARK(BM_SchedulerJitter_Due5msOnPool)->Arg(10000)->UseManualTime()->Iterations(200);

} // namespace

BENCHMARK_MAIN();
