// Future set-to-notify latency: the time from set() on one thread until a
// waiter on another thread is running again, and the in-thread cost of a
// completion that runs one notification.
#include <mirn-rpt/core/fut.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

void BM_FutSetToNotifySameThread(benchmark::State &state)
{
    int hits = 0;
    const mirn::xapi_fut_notify n{&hits, [](void *c) { ++*static_cast<int *>(c); },
                                  [](void *, const char *) {}};
    for (auto _ : state) {
        mirn::fut<int> f;
        bool failed = false;
        f.add_notify(n, nullptr, nullptr, failed);
        f.set(1);
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_FutSetToNotifySameThread);

// A pcall_ task on the immediate executor: dependency completes, the task
// runs, its result is set.
void BM_FutTaskChain(benchmark::State &state)
{
    const mirn::executor now = mirn::executor::immediate();
    for (auto _ : state) {
        mirn::fut<int> in;
        mirn::fut<int> out = mirn::pcall_(now, [](int x) { return x + 1; }, in);
        in.set(1);
        benchmark::DoNotOptimize(out.get());
    }
}
BENCHMARK(BM_FutTaskChain);

// Round trip between two threads: each side sets a future the other is
// blocked in sync() on.
void BM_FutSetToWakeCrossThread(benchmark::State &state)
{
    std::atomic<mirn::fut<int> *> ping{nullptr};
    std::atomic<bool> stop{false};
    mirn::fut<int> *pong = nullptr;
    std::atomic<mirn::fut<int> *> pong_slot{nullptr};
    std::thread peer([&] {
        while (!stop.load()) {
            mirn::fut<int> *p = ping.exchange(nullptr);
            if (!p)
                continue;
            p->sync(-1, false);
            mirn::fut<int> *r;
            while (!(r = pong_slot.exchange(nullptr))) {
            }
            r->set(1);
        }
    });
    for (auto _ : state) {
        mirn::fut<int> a, b;
        pong = &b;
        pong_slot.store(pong);
        ping.store(&a);
        a.set(1);
        b.sync(-1, false);
    }
    stop = true;
    peer.join();
}
BENCHMARK(BM_FutSetToWakeCrossThread)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
