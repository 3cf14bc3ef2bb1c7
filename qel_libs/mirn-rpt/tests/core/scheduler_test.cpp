/*
 * Checks the scheduler's order, timing, cancelling, thread lifetime and handling of exceptions.
 * Most tests hand it a task_probe as a runnable, then wait on the probe's semaphores, because the
 * calls arrive on other threads. The runnable holds a bare pointer to a probe on the test's stack,
 * so the delete has to be seen before the test returns.
 */
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A scheduled runnable that records its runs and its delete.
struct task_probe {
    // Atomic because the scheduler's threads write them while the test reads.
    std::atomic<int> runs{0}, deletes{0};
    mirn::semaphore ran{1000, 0}, deleted{10, 0};
    std::function<void()> on_run;

    static void run(void *p)
    {
        auto *self = static_cast<task_probe *>(p);
        ++self->runs;
        // Runs before the post, so whoever waits on ran also sees what on_run did.
        if (self->on_run)
            self->on_run();
        self->ran.post();
    }
    static void del(void *p)
    {
        auto *self = static_cast<task_probe *>(p);
        ++self->deletes;
        self->deleted.post();
    }
    // The probe keeps ownership of itself: del only counts and signals, and frees nothing.
    mirn::runnable r() { return mirn::runnable{&task_probe::run, &task_probe::del, this}; }
};

TEST(Scheduler, TasksDueTogetherRunInIdOrder)
{
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    task_probe probes[3];
    // Worked out once, so that all three tasks share the same due time and only their ids can
    // order them.
    const int64_t due = mirn::relative_time() + 100;
    int64_t ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        probes[i].on_run = [&, i] {
            std::lock_guard<std::mutex> g(m);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        };
        mirn::schedule_task(&ids[i], due, mirn::task_at, false, probes[i].r());
    }
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
    // ASSERT, not EXPECT: after a timeout the vectors could still be short or being written, and
    // the indexing below would go wrong.
    for (auto &p : probes)
        ASSERT_TRUE(p.deleted.wait_ms(10000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // On the scheduler thread itself, one after another.
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_GE(mirn::relative_time(), due);
}

TEST(Scheduler, TasksDueTogetherArePostedToExecutorsInIdOrder)
{
    struct recorder {
        std::mutex m;
        std::vector<void *> posted;
        static void execute(void *ctx, mirn_run_fn run, mirn_free_fn del, void *data)
        {
            auto *self = static_cast<recorder *>(ctx);
            {
                std::lock_guard<std::mutex> g(self->m);
                self->posted.push_back(data);
            }
            // Runs the task inline on the posting thread, so the order of the runs shows the order
            // of the posts. The lock is already released, so no task runs under it.
            mirn::runnable{run, del, data}.run_and_delete();
        }
    } rec;
    task_probe probes[3];
    const int64_t due = mirn::relative_time() + 50;
    std::vector<int> order;
    std::mutex m;
    for (int i = 0; i < 3; ++i) {
        probes[i].on_run = [&, i] {
            std::lock_guard<std::mutex> g(m);
            order.push_back(i);
        };
        mirn::schedule_task_executor(due, mirn::task_at, mirn::executor{&recorder::execute, &rec}, probes[i].r());
    }
    for (auto &p : probes)
        ASSERT_TRUE(p.deleted.wait_ms(10000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rec.posted.size(), 3u);
}

TEST(Scheduler, PeriodicTaskOf200msFiresTenTimesInTwoSeconds)
{
    task_probe p;
    int64_t id = 0;
    const int64_t start = mirn::relative_time();
    // The first run comes one period after scheduling, so ten runs take at least 10 * 200 = 2000
    // ms. A first run at once would make it 1800.
    mirn::schedule_task(&id, 200, mirn::task_every_after, true, p.r());
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(p.ran.wait_ms(5000)) << i;
    const int64_t elapsed = mirn::relative_time() - start;
    mirn::cancel_task(id);
    // A pool run may be under way at the cancel, which puts the delete off until that run ends;
    // hence a wait here and not a plain check.
    ASSERT_TRUE(p.deleted.wait_ms(5000));
    EXPECT_GE(elapsed, 2000);
    EXPECT_LE(elapsed, 3500); // a doubled period would take 4000; load adds latency to each run
    // An eleventh run may slip in before the cancel, so only the lower bound is fixed.
    EXPECT_GE(p.runs.load(), 10);
    EXPECT_EQ(p.deletes.load(), 1);
}

TEST(Scheduler, CancelBetweenRunsDeletesAtOnce)
{
    task_probe p;
    int64_t id = 0;
    // With a period of 60 seconds the second run cannot fall due within the test, so the cancel
    // lands between two runs.
    mirn::schedule_task(&id, 60000, mirn::task_every_now, false, p.r());
    ASSERT_TRUE(p.ran.wait_ms(5000)); // type 2 runs at once
    // A task on the same scheduler thread runs only after that run has
    // ended and the task waits for its next turn.
    mirn::semaphore marker(1, 0);
    mirn::schedule_task(nullptr, 0, mirn::task_at, false, mirn::runnable::make([&] { marker.post(); }));
    ASSERT_TRUE(marker.wait_ms(5000));
    mirn::cancel_task(id);
    EXPECT_EQ(p.deletes.load(), 1); // by the cancelling call itself
    EXPECT_EQ(p.runs.load(), 1);
}

TEST(Scheduler, ShortFormRunsAtItsTimeOnThePool)
{
    task_probe p;
    const int64_t due = mirn::relative_time() + 50;
    // Written on a pool thread. The initial 0 would fail the comparison with due if the write were
    // missing.
    std::atomic<int64_t> ran_at{0};
    p.on_run = [&] { ran_at = mirn::relative_time(); };
    // This form returns no id. A task_at task runs once and is then deleted without a cancel.
    mirn::schedule_task(due, mirn::task_at, true, p.r());
    ASSERT_TRUE(p.ran.wait_ms(5000));
    ASSERT_TRUE(p.deleted.wait_ms(5000));
    EXPECT_GE(ran_at.load(), due);
    EXPECT_EQ(p.runs.load(), 1);
    EXPECT_EQ(p.deletes.load(), 1);
}

TEST(Scheduler, CancelDuringRunEndsAfterTheRun)
{
    task_probe p;
    mirn::semaphore entered(1, 0), release(1, 0);
    // Blocks the run until the test lets go, which makes sure that cancel_task is called in the
    // middle of it.
    p.on_run = [&] {
        entered.post();
        release.wait();
    };
    int64_t id = 0;
    mirn::schedule_task(&id, 10, mirn::task_every_now, true, p.r());
    ASSERT_TRUE(entered.wait_ms(5000));
    mirn::cancel_task(id);
    // cancel_task has returned while the run is still blocked. If it waited for the run, the test
    // would hang, since release is posted only afterwards.
    EXPECT_EQ(p.deletes.load(), 0);
    release.post();
    ASSERT_TRUE(p.deleted.wait_ms(5000));
    // The period of 10 ms brings no second run once the task is cancelled.
    EXPECT_EQ(p.runs.load(), 1);
}

TEST(Scheduler, UnknownIdsAndUnknownKindsAreHarmless)
{
    mirn::cancel_task(0);
    mirn::cancel_task(-4);
    mirn::cancel_task(1 << 30);
    task_probe p;
    int64_t id = 0;
    // A kind outside the named ones still gets an id but does not run; its delete has happened by
    // the time the cancel returns.
    mirn::schedule_task(&id, 0, static_cast<mirn::schedule_task_time>(7), false, p.r());
    EXPECT_GT(id, 0);
    mirn::cancel_task(id);
    EXPECT_EQ(p.runs.load(), 0);
    EXPECT_EQ(p.deletes.load(), 1);
}

TEST(Scheduler, ThreadExistsOnlyWhileTasksAreDue)
{
    // Needs an idle scheduler, so a test that runs earlier in the same process must not leave a
    // task behind.
    EXPECT_FALSE(mirn::scheduler_thread_started());
    task_probe p;
    int64_t id = 0;
    // Ten minutes ahead, so the task is still waiting when it is cancelled.
    mirn::schedule_task(&id, mirn::relative_time() + 600000, mirn::task_at, false, p.r());
    EXPECT_TRUE(mirn::scheduler_thread_started());
    mirn::cancel_task(id);
    EXPECT_EQ(p.deletes.load(), 1);
    // The thread ends on its own some time after its last task is gone, so this waits for it.
    EXPECT_TRUE(mirn::wait_scheduler_thread_stopped(5000));

    // The next schedule starts a new one.
    task_probe q;
    mirn::schedule_task(nullptr, 0, mirn::task_at, false, q.r());
    ASSERT_TRUE(q.deleted.wait_ms(5000));
    EXPECT_EQ(q.runs.load(), 1);
    EXPECT_TRUE(mirn::wait_scheduler_thread_stopped(5000));
}

TEST(Scheduler, RunsAndDeletesThatThrowAreSwallowed)
{
    // Throws an int from the run and a standard exception from the delete, so catching only
    // std::exception would not be enough. Both post first, which lets the test count calls that
    // never return normally.
    struct thrower {
        static void run(void *p)
        {
            static_cast<mirn::semaphore *>(p)->post();
            throw 1;
        }
        static void del(void *p)
        {
            static_cast<mirn::semaphore *>(p)->post();
            throw std::runtime_error("delete");
        }
    };
    mirn::semaphore s(10, 0);
    mirn::schedule_task(nullptr, 0, mirn::task_at, false, mirn::runnable{&thrower::run, &thrower::del, &s});
    mirn::schedule_task(nullptr, 0, mirn::task_at, true, mirn::runnable{&thrower::run, &thrower::del, &s});
    // Two tasks with one run and one delete each make four posts; a throwing run must not cost the
    // task its delete.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(s.wait_ms(5000));
    // The scheduler still works.
    task_probe p;
    mirn::schedule_task(nullptr, 0, mirn::task_at, false, p.r());
    EXPECT_TRUE(p.deleted.wait_ms(5000));
}

} // namespace
