#include <mirn-rpt/core/executor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A runnable that counts its run and delete and may throw from both.
struct probe {
    std::atomic<int> runs{0}, deletes{0};
    mirn::semaphore done{100, 0};
    bool throws = false;

    static void run(void *p)
    {
        auto *self = static_cast<probe *>(p);
        ++self->runs;
        if (self->throws)
            throw std::runtime_error("run");
    }
    static void del(void *p)
    {
        auto *self = static_cast<probe *>(p);
        // The probe may be gone once done is posted.
        const bool throws = self->throws;
        ++self->deletes;
        self->done.post();
        if (throws)
            throw 42;
    }
    mirn::runnable r() { return mirn::runnable{&probe::run, &probe::del, this}; }
};

class test_piggyback : public mirn::piggyback_executor {
public:
    std::atomic<int> wakes{0};

protected:
    void wake_up() override { ++wakes; }
};

TEST(Executor, EveryKindRunsThenDeletesOnceAndSwallowsExceptions)
{
    mirn::thread_pool pool(2, 1000);
    mirn::queued_executor queued_on_pool(pool.as_executor());
    mirn::queued_executor queued_immediate;
    mirn::manual_executor manual;
    std::thread manual_runner([&] { manual.run_tasks(); });
    test_piggyback piggy;

    struct kind {
        const char *name;
        std::function<void(const mirn::runnable &)> post;
        std::function<void()> drain;
    };
    const kind kinds[] = {
        {"immediate", [](const mirn::runnable &r) { mirn::executor::immediate().post(r); }, {}},
        {"thread_pool", [&](const mirn::runnable &r) { pool.execute(r); }, {}},
        {"pool executor value", [&](const mirn::runnable &r) { pool.as_executor().post(r); }, {}},
        {"scheduler_pool", [](const mirn::runnable &r) { mirn::scheduler_pool().post(r); }, {}},
        {"queued on pool", [&](const mirn::runnable &r) { queued_on_pool.execute(r); }, {}},
        {"queued immediate", [&](const mirn::runnable &r) { queued_immediate.execute(r); }, {}},
        {"manual", [&](const mirn::runnable &r) { manual.execute(r); }, {}},
        {"piggyback", [&](const mirn::runnable &r) { piggy.execute(r); }, [&] { piggy.execute_tasks(); }},
    };
    for (const auto &k : kinds) {
        for (bool throws : {false, true}) {
            probe p;
            p.throws = throws;
            EXPECT_NO_THROW(k.post(p.r())) << k.name;
            if (k.drain)
                k.drain();
            ASSERT_TRUE(p.done.wait_ms(10000)) << k.name;
            EXPECT_EQ(p.runs.load(), 1) << k.name;
            EXPECT_EQ(p.deletes.load(), 1) << k.name;
        }
    }
    manual.stop();
    manual_runner.join();
}

// An executor that counts the drain tasks outstanding on it (posted and not
// yet deleted) and those running at once; `between` runs after a task's run
// and before its delete.
struct counting_executor {
    mirn::executor inner;
    std::atomic<int> outstanding{0}, max_outstanding{0}, posts{0}, running{0}, max_running{0};
    std::function<void()> between;

    static void raise(std::atomic<int> &max, int now)
    {
        int seen = max.load();
        while (now > seen && !max.compare_exchange_weak(seen, now)) {
        }
    }
    struct wrapped {
        counting_executor *owner;
        mirn::runnable r;
    };
    static void execute(void *ctx, mirn_run_fn run, mirn_free_fn del, void *data)
    {
        auto *self = static_cast<counting_executor *>(ctx);
        ++self->posts;
        raise(self->max_outstanding, ++self->outstanding);
        auto *w = new wrapped{self, mirn::runnable{run, del, data}};
        self->inner.post(mirn::runnable{[](void *p) {
                                            auto *w = static_cast<wrapped *>(p);
                                            raise(w->owner->max_running, ++w->owner->running);
                                            w->r.run(w->r.data);
                                            --w->owner->running;
                                            if (w->owner->between)
                                                w->owner->between();
                                        },
                                        [](void *p) {
                                            auto *w = static_cast<wrapped *>(p);
                                            // Counted as ended before the drain's own delete.
                                            --w->owner->outstanding;
                                            w->r.del(w->r.data);
                                            delete w;
                                        },
                                        w});
    }
};

// Work from eight threads while one drain runs: it all waits for that drain,
// which runs it in posting order, one at a time, without a second drain task.
// Then the same again with drains ending and starting under the posts: never
// two drains at once.
TEST(QueuedExecutor, EightThreadsSerialisedInOrderWithOneDrainTask)
{
    mirn::thread_pool pool(8, 1000);
    counting_executor counter;
    counter.inner = pool.as_executor();
    mirn::queued_executor queued(mirn::executor{&counting_executor::execute, &counter});

    constexpr int threads = 8, per_thread = 200;
    std::atomic<int> in_flight{0}, overlaps{0}, finished{0}, out_of_order{0};
    std::vector<int> last_seen(threads, -1);
    mirn::semaphore all_done(1, 0), first_runs(1, 0), go_on(1, 0);
    auto post_all = [&] {
        std::vector<std::thread> posters;
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    queued.post([&, t, i] {
                        if (++in_flight != 1)
                            ++overlaps;
                        if (last_seen[t] != i - 1)
                            ++out_of_order;
                        last_seen[t] = i;
                        --in_flight;
                        if (++finished == threads * per_thread)
                            all_done.post();
                    });
            });
        for (auto &p : posters)
            p.join();
    };

    queued.post([&] {
        first_runs.post();
        go_on.wait_ms(20000);
    });
    ASSERT_TRUE(first_runs.wait_ms(20000));
    post_all();
    EXPECT_EQ(counter.posts.load(), 1) << "a post while the drain runs needs no drain of its own";
    go_on.post();
    ASSERT_TRUE(all_done.wait_ms(20000));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);

    finished = 0;
    std::fill(last_seen.begin(), last_seen.end(), -1);
    post_all();
    ASSERT_TRUE(all_done.wait_ms(20000));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    // The last drain still counts itself out on its worker after the last
    // task ran: the counter must outlive that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counter.outstanding.load() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(counter.outstanding.load(), 0);
    EXPECT_EQ(counter.max_running.load(), 1);
}

// A drain that has found its queue empty lets go of it before its executor
// deletes the task: a post in that gap posts the next drain at once, so two
// are outstanding for that moment, and the work runs.
TEST(QueuedExecutor, APostAfterADrainFoundItsQueueEmptyPostsTheNextDrain)
{
    counting_executor counter;
    counter.inner = mirn::executor::immediate();
    mirn::queued_executor queued(mirn::executor{&counting_executor::execute, &counter});
    std::vector<int> order;
    bool posted_in_gap = false;
    counter.between = [&] {
        if (posted_in_gap)
            return;
        posted_in_gap = true;
        queued.post([&] { order.push_back(2); });
    };
    queued.post([&] { order.push_back(1); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(counter.posts.load(), 2);
    EXPECT_EQ(counter.max_outstanding.load(), 2);
    EXPECT_EQ(counter.outstanding.load(), 0);
}

TEST(QueuedExecutor, WorkPostedDuringADrainRunsInThatDrain)
{
    counting_executor counter;
    counter.inner = mirn::executor::immediate();
    mirn::queued_executor queued(mirn::executor{&counting_executor::execute, &counter});
    std::vector<int> order;
    queued.post([&] {
        order.push_back(1);
        queued.post([&] { order.push_back(3); });
        order.push_back(2);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(counter.posts.load(), 1);
}

TEST(QueuedExecutor, DrainDroppedByItsExecutorDropsTheQueueAndRecovers)
{
    mirn::queued_executor queued(mirn::executor{}); // drops everything
    probe p;
    queued.execute(p.r());
    EXPECT_EQ(p.runs.load(), 0);
    EXPECT_EQ(p.deletes.load(), 1);
    probe again;
    queued.execute(again.r());
    EXPECT_EQ(again.deletes.load(), 1);
}

TEST(ThreadPool, OneWorkerRunsPostsInTurn)
{
    mirn::thread_pool single(1, 10000);
    std::mutex m;
    std::vector<std::thread::id> ids;
    std::atomic<int> in_flight{0}, overlaps{0};
    mirn::semaphore done(100, 0);
    for (int i = 0; i < 20; ++i)
        single.post([&] {
            if (++in_flight != 1)
                ++overlaps;
            {
                std::lock_guard<std::mutex> g(m);
                ids.push_back(std::this_thread::get_id());
            }
            --in_flight;
            done.post();
        });
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(done.wait_ms(10000));
    EXPECT_EQ(overlaps.load(), 0);
    for (auto id : ids)
        EXPECT_EQ(id, ids.front());
    EXPECT_EQ(single.thread_count(), 1);

}

TEST(ManualExecutor, RunsBatchesInOrderUntilStopped)
{
    mirn::manual_executor manual;
    std::vector<int> order;
    std::thread runner([&] { manual.run_tasks(); });
    const std::thread::id runner_id = runner.get_id();
    mirn::semaphore done(1, 0);
    for (int i = 0; i < 5; ++i)
        manual.as_executor().post([&, i] {
            order.push_back(i);
            EXPECT_EQ(std::this_thread::get_id(), runner_id);
            if (i == 4)
                done.post();
        });
    ASSERT_TRUE(done.wait_ms(10000));
    manual.stop();
    runner.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(PiggybackExecutor, WakesOncePerPostAndDrainsLatePosts)
{
    test_piggyback piggy;
    std::vector<int> order;
    piggy.execute(mirn::runnable::make([&] {
        order.push_back(1);
        piggy.execute(mirn::runnable::make([&] { order.push_back(3); }));
    }));
    piggy.execute(mirn::runnable::make([&] { order.push_back(2); }));
    EXPECT_EQ(piggy.wakes.load(), 2);
    EXPECT_TRUE(order.empty());
    piggy.execute_tasks();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(piggy.wakes.load(), 3);
}

} // namespace

// Called by the thread bookkeeping after each library thread has ended.
extern "C" void (*_prevent_cb)();

namespace {

mirn::semaphore *g_thread_ended = nullptr;

TEST(ThreadPool, IdleWorkerEndsAndTheNextPostStartsAnother)
{
    mirn::semaphore ended(100, 0);
    g_thread_ended = &ended;
    _prevent_cb = [] { g_thread_ended->post(); };
    mirn::thread_pool pool(4, 50);
    mirn::semaphore done(10, 0);
    pool.post([&] { done.post(); });
    ASSERT_TRUE(done.wait_ms(10000));
    ASSERT_TRUE(ended.wait_ms(10000));
    EXPECT_EQ(pool.thread_count(), 0);
    pool.post([&] { done.post(); });
    ASSERT_TRUE(done.wait_ms(10000));
    ASSERT_TRUE(ended.wait_ms(10000));
    EXPECT_EQ(pool.thread_count(), 0);
    _prevent_cb = nullptr;
}

// Work handed to idle workers whose idle wait is ending at the same moment:
// every runnable runs once, on at most the pool's maximum of workers, and the
// hand-over's wake-up never reaches a worker that has already ended (ASan,
// TSan).
TEST(ThreadPool, HandOversRacingIdleTimeOutsRunEverythingOnce)
{
    mirn::thread_pool pool(3, 1);
    const int rounds = 1500, posters = 2;
    std::atomic<int> ran{0}, in_flight{0}, most{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            mirn::semaphore done(0x7fffffff, 0);
            for (int i = 0; i < rounds; ++i) {
                pool.post([&] {
                    const int now = ++in_flight;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    ++ran;
                    --in_flight;
                    done.post();
                });
                ASSERT_TRUE(done.wait_ms(10000));
                // Vary the gap around the one-millisecond idle time.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + p * 3) % 1400));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ran.load(), rounds * posters);
    EXPECT_LE(most.load(), posters);
    EXPECT_LE(pool.thread_count(), 3);
}

} // namespace

namespace {

// A pool with two idle workers, so that work posted from one of them could
// be handed to the other.
void warm_two_workers(mirn::thread_pool &pool)
{
    struct gates {
        mirn::semaphore both{2, 0}, release{2, 0}, gone{2, 0};
    };
    auto g = std::make_shared<gates>();
    for (int i = 0; i < 2; ++i)
        pool.post([g] {
            g->both.post();
            g->release.wait_ms(20000);
            g->gone.post();
        });
    ASSERT_TRUE(g->both.wait_ms(20000));
    ASSERT_TRUE(g->both.wait_ms(20000));
    g->release.post();
    g->release.post();
    ASSERT_TRUE(g->gone.wait_ms(20000));
    ASSERT_TRUE(g->gone.wait_ms(20000));
}

} // namespace

// A drain that a task of a successor-inline executor schedules on the same
// pool from inside a successor window runs next on that task's thread,
// after the task and its drain are over, not on a second worker woken for
// it. Scheduled outside a window (code that may block), it is posted as
// usual and runs on another worker.
// A task posted to the pool itself is treated the same way when it is
// marked as a successor_task; unmarked (the code in the window may wait for
// it) it is posted as usual.
TEST(QueuedExecutor, ASuccessorDrainRunsNextOnTheSameThreadAfterTheTask)
{
    enum target { drain, marked_task, plain_task };
    for (target to : {drain, marked_task, plain_task})
        for (bool window : {true, false}) {
            SCOPED_TRACE(std::string(to == drain ? "a drain" : to == marked_task ? "a marked task" : "a task") +
                         (window ? ", in a window" : ""));
            const bool waits = window && to != plain_task;
            mirn::thread_pool pool(4, 10000);
            warm_two_workers(pool);
            mirn::queued_executor first(pool.as_executor()), second_queue(pool.as_executor());
            const mirn::executor second = to == drain ? second_queue.as_executor() : pool.as_executor();
            first.set_successor_inline(true);
            std::thread::id first_on;
            std::atomic<std::thread::id> second_on{std::thread::id()};
            std::atomic<bool> first_over{false}, second_saw_it_over{false};
            // Both tasks are waited for: the first may still look at this
            // frame's variables after the second's post.
            mirn::semaphore done(2, 0);
            first.post([&] {
                first_on = std::this_thread::get_id();
                {
                    std::unique_ptr<mirn::successor_window> w;
                    if (window)
                        w = std::make_unique<mirn::successor_window>();
                    std::unique_ptr<mirn::successor_task> mark;
                    if (to == marked_task)
                        mark = std::make_unique<mirn::successor_task>();
                    second.post([&] {
                        second_on = std::this_thread::get_id();
                        second_saw_it_over = first_over.load();
                        done.post();
                    });
                }
                if (!waits) { // the other worker runs it while this task goes on
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (second_on.load() == std::thread::id() && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                }
                first_over = true;
                done.post();
            });
            ASSERT_TRUE(done.wait_ms(20000));
            ASSERT_TRUE(done.wait_ms(20000));
            if (waits) {
                EXPECT_EQ(second_on.load(), first_on);
                EXPECT_TRUE(second_saw_it_over.load());
            } else {
                EXPECT_NE(second_on.load(), first_on);
                EXPECT_FALSE(second_saw_it_over.load());
            }
        }
}

// The successor does not wait for a drain that more work keeps going, nor
// for a task that blocks on a semaphore: both would hold up what the
// successor carries (and a task waiting for that would wait for ever).
TEST(QueuedExecutor, ASuccessorIsPostedWhenTheTaskBlocksOrMoreWorkCame)
{
    for (bool to_pool : {false, true}) {
        SCOPED_TRACE(to_pool ? "a marked task on the pool" : "a drain");
        mirn::thread_pool pool(4, 10000);
        warm_two_workers(pool);
        mirn::queued_executor first(pool.as_executor()), second_queue(pool.as_executor());
        const mirn::executor second = to_pool ? pool.as_executor() : second_queue.as_executor();
        first.set_successor_inline(true);
        mirn::semaphore answered(1, 0);
        std::atomic<bool> blocked_ok{false};
        first.post([&] {
            mirn::successor_window w;
            mirn::successor_task mark;
            second.post([&] { answered.post(); });
            blocked_ok = answered.wait_ms(10000);
        });
        std::atomic<bool> later_ran{false}, seen_while_going_on{false};
        mirn::semaphore settled(1, 0);
        first.post([&] {
            mirn::successor_window w;
            std::unique_ptr<mirn::successor_task> mark;
            if (to_pool)
                mark = std::make_unique<mirn::successor_task>();
            second.post([&] { later_ran = true; });
            first.post([&] { // more work, which waits without a semaphore
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!later_ran.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                seen_while_going_on = later_ran.load();
                settled.post();
            });
        });
        ASSERT_TRUE(settled.wait_ms(20000));
        EXPECT_TRUE(blocked_ok.load());
        EXPECT_TRUE(seen_while_going_on.load()) << "the successor waited behind a drain that went on";
    }
}

// Work that was queued already when the drain took its batch keeps the drain
// going too: the task behind the one that scheduled the successor may wait
// without a semaphore (a lock another thread holds while it waits for what
// the successor carries), so the successor is posted before that task runs.
TEST(QueuedExecutor, ASuccessorDoesNotWaitBehindTheRestOfTheBatch)
{
    mirn::thread_pool pool(4, 10000);
    warm_two_workers(pool);
    mirn::queued_executor first(pool.as_executor()), second(pool.as_executor());
    first.set_successor_inline(true);
    mirn::semaphore gate(1, 0), settled(1, 0);
    std::atomic<bool> later_ran{false}, seen_while_going_on{false};
    // The two tasks behind the gate are queued together, so one batch takes
    // both.
    first.post([&] { gate.wait_ms(20000); });
    first.post([&] {
        mirn::successor_window w;
        second.post([&] { later_ran = true; });
    });
    first.post([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!later_ran.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        seen_while_going_on = later_ran.load();
        settled.post();
    });
    gate.post();
    ASSERT_TRUE(settled.wait_ms(20000));
    EXPECT_TRUE(seen_while_going_on.load()) << "the successor waited behind the rest of the batch";
}

// A task that starts a worker of another pool while a drain waits to run
// after it: the drain is posted before that pool's lock and the thread lock
// are taken. Posted from the new worker's start, which waits under both, it
// would take the first pool's lock under the thread lock, the other way
// round from every pool's own start (a lock cycle the thread build reports).
TEST(QueuedExecutor, AWorkerStartedWhileASuccessorWaitsPostsItBeforeTheLocks)
{
    mirn::thread_pool pool(4, 10000), other(1, 10000);
    warm_two_workers(pool);
    mirn::queued_executor first(pool.as_executor()), second(pool.as_executor());
    first.set_successor_inline(true);
    mirn::semaphore ran(2, 0);
    first.post([&] {
        mirn::successor_window w;
        second.post([&] { ran.post(); });
        other.post([&] { ran.post(); });
    });
    ASSERT_TRUE(ran.wait_ms(20000));
    ASSERT_TRUE(ran.wait_ms(20000));
}

// Two successor-inline executors whose tasks keep scheduling each other run
// one after the other without nesting: a long exchange ends, in order.
TEST(QueuedExecutor, SuccessorsThatScheduleEachOtherDoNotNest)
{
    mirn::thread_pool pool(4, 10000);
    mirn::queued_executor a(pool.as_executor()), b(pool.as_executor());
    a.set_successor_inline(true);
    b.set_successor_inline(true);
    constexpr int rounds = 100000;
    std::atomic<int> turns{0};
    mirn::semaphore done(1, 0);
    std::function<void(int)> step = [&](int n) {
        if (turns++ != n)
            return;
        if (n + 1 == rounds) {
            done.post();
            return;
        }
        mirn::successor_window w;
        (n % 2 ? a : b).post([&step, n] { step(n + 1); });
    };
    a.post([&step] { step(0); });
    ASSERT_TRUE(done.wait_ms(60000));
    EXPECT_EQ(turns.load(), rounds);
}
