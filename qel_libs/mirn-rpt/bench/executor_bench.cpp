// Post-to-run latency and 8-thread throughput of the immediate, queued and
// pool executors, beside a plain std::mutex + std::condition_variable queue.
#include <mirn-rpt/core/executor.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The baseline: one worker draining a locked deque of std::function.
class mutex_cv_queue {
public:
    explicit mutex_cv_queue(int workers = 1)
    {
        for (int i = 0; i < workers; ++i)
            m_workers.emplace_back([this] { loop(); });
    }
    // The flag is set under the mutex, so a worker cannot test the predicate, miss the change and
    // then sleep through the notification. Joining waits until the queued tasks have run.
    ~mutex_cv_queue()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto &t : m_workers)
            t.join();
    }
    void post(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_queue.push_back(std::move(f));
        }
        // Notifying after the lock is released spares the woken worker from blocking on the mutex
        // at once.
        m_cv.notify_one();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> l(m_mutex);
                m_cv.wait(l, [&] { return m_stop || !m_queue.empty(); });
                // The wait ends with an empty queue only when m_stop is set. Testing the queue and
                // not the flag lets workers drain what is left before they exit.
                if (m_queue.empty())
                    return;
                f = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs without the lock, so other threads can post or take tasks meanwhile.
            f();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

// Stores the time at which the task ran; 0 means it has not run yet. The probe belongs to
// measure_latency's stack frame, so del has nothing to free.
struct latency_probe {
    std::atomic<int64_t> ran_at{0};
    static void run(void *p)
    {
        static_cast<latency_probe *>(p)->ran_at.store(clock_type::now().time_since_epoch().count(),
                                                      std::memory_order_release);
    }
    static void del(void *) {}
};

// Times one task at a time, from just before the post to the clock reading inside the task. The
// result goes through SetIterationTime, so benchmarks that use this must be registered with
// UseManualTime.
template <class Post>
void measure_latency(benchmark::State &state, Post post)
{
    latency_probe probe;
    for (auto _ : state) {
        // Without this reset the wait below would end at once on the previous iteration's time.
        probe.ran_at.store(0, std::memory_order_relaxed);
        const int64_t start = clock_type::now().time_since_epoch().count();
        post(mirn::runnable{&latency_probe::run, &latency_probe::del, &probe});
        int64_t ran;
        // The acquire load pairs with the release store in run(). Yielding between polls leaves
        // the core to the worker, and the time this thread takes to notice does not enter the
        // result.
        while ((ran = probe.ran_at.load(std::memory_order_acquire)) == 0)
            std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(clock_type::duration(ran - start)).count());
    }
}

void BM_Latency_Immediate(benchmark::State &state)
{
    const mirn::executor e = mirn::executor::immediate();
    measure_latency(state, [&](const mirn::runnable &r) { e.post(r); });
}
BENCHMARK(BM_Latency_Immediate)->UseManualTime();

void BM_Latency_QueuedOnSchedulerPool(benchmark::State &state)
{
    mirn::queued_executor q(mirn::scheduler_pool());
    measure_latency(state, [&](const mirn::runnable &r) { q.execute(r); });
}
BENCHMARK(BM_Latency_QueuedOnSchedulerPool)->UseManualTime();

void BM_Latency_ThreadPool(benchmark::State &state)
{
    mirn::thread_pool pool(8, 5000);
    measure_latency(state, [&](const mirn::runnable &r) { pool.execute(r); });
}
BENCHMARK(BM_Latency_ThreadPool)->UseManualTime();

void BM_Latency_MutexCvQueue(benchmark::State &state)
{
    mutex_cv_queue q;
    // The runnable is captured by value, because the queue may run it after this lambda has
    // returned. Its del is not called, which is fine for the probe's empty one.
    measure_latency(state, [&](const mirn::runnable &r) { q.post([r] { r.run(r.data); }); });
}
BENCHMARK(BM_Latency_MutexCvQueue)->UseManualTime();

constexpr int kThreads = 8;
constexpr int kPerThread = 5000;

// 8 threads post kPerThread small tasks each; one iteration ends when all ran.
template <class Post>
void measure_throughput(benchmark::State &state, Post post)
{
    for (auto _ : state) {
        // Starts at 8 * 5000 = 40,000 and is decremented once by each task.
        std::atomic<int> left{kThreads * kPerThread};
        std::mutex m;
        std::condition_variable cv;
        auto task = [&] {
            // fetch_sub returns the value before the subtraction, so exactly one task sees 1: the
            // last to finish.
            if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> g(m);
                cv.notify_one();
            }
        };
        std::vector<std::thread> posters;
        // The posting threads are created in each iteration, so starting and joining them is part
        // of the measured time.
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i)
                    post(task);
            });
        // Joining only proves that everything was posted; tasks may still be queued, hence the
        // wait on the counter that follows.
        for (auto &p : posters)
            p.join();
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return left.load() == 0; });
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
}

// Wraps a callable without copying it: data points at f and the delete function does nothing. The
// caller keeps ownership, and f must stay alive until the last run. All tasks of one iteration
// share the same object this way.
template <class F>
mirn::runnable wrap(F &f)
{
    return mirn::runnable{[](void *p) { (*static_cast<F *>(p))(); }, [](void *) {}, &f};
}

void BM_Throughput8_Immediate(benchmark::State &state)
{
    const mirn::executor e = mirn::executor::immediate();
    measure_throughput(state, [&](auto &task) { e.post(wrap(task)); });
}
BENCHMARK(BM_Throughput8_Immediate)->UseRealTime();

void BM_Throughput8_QueuedOnSchedulerPool(benchmark::State &state)
{
    mirn::queued_executor q(mirn::scheduler_pool());
    measure_throughput(state, [&](auto &task) { q.execute(wrap(task)); });
}
BENCHMARK(BM_Throughput8_QueuedOnSchedulerPool)->UseRealTime();

void BM_Throughput8_ThreadPool8(benchmark::State &state)
{
    mirn::thread_pool pool(8, 5000);
    measure_throughput(state, [&](auto &task) { pool.execute(wrap(task)); });
}
BENCHMARK(BM_Throughput8_ThreadPool8)->UseRealTime();

void BM_Throughput8_MutexCvQueue1(benchmark::State &state)
{
    mutex_cv_queue q(1);
    measure_throughput(state, [&](auto &task) { q.post([&task] { task(); }); });
}
BENCHMARK(BM_Throughput8_MutexCvQueue1)->UseRealTime();

// Eight workers compete for the same mutex and deque, which shows what contention adds to the
// single-worker case.
void BM_Throughput8_MutexCvQueue8(benchmark::State &state)
{
    mutex_cv_queue q(8);
    measure_throughput(state, [&](auto &task) { q.post([&task] { task(); }); });
}
BENCHMARK(BM_Throughput8_MutexCvQueue8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
