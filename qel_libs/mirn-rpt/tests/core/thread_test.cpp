#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/core/timebase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

class fn_thread : public mirn::thread {
public:
    fn_thread(bool auto_delete, std::function<void()> body, const std::string &name = "", int number = 0)
        : mirn::thread(auto_delete, name, number), m_body(std::move(body))
    {}

protected:
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

TEST(Semaphore, TimedWaitEdgeCases)
{
    mirn::semaphore s(10, 0);
    EXPECT_FALSE(s.wait_ms(0));
    EXPECT_FALSE(s.wait_ms(-5));
    const int64_t before = mirn::relative_time();
    EXPECT_FALSE(s.wait_ms(30));
    EXPECT_GE(mirn::relative_time() - before, 30);
    s.post();
    EXPECT_TRUE(s.wait_ms(0));
    EXPECT_FALSE(s.wait_ms(0));
    s.post();
    s.post();
    EXPECT_TRUE(s.wait_ms(-1));
    s.wait();
    EXPECT_FALSE(s.wait(0L));

    // The maximum is not enforced.
    mirn::semaphore capped(1, 1);
    capped.post();
    EXPECT_TRUE(capped.wait_ms(0));
    EXPECT_TRUE(capped.wait_ms(0));
}

TEST(Semaphore, PostFromAnotherThreadWakesATimedWaiter)
{
    mirn::semaphore s(10, 0), ready(10, 0);
    std::thread poster([&] {
        ready.wait();
        s.post();
    });
    ready.post();
    EXPECT_TRUE(s.wait_ms(10000));
    poster.join();
}

// A waiter may destroy its semaphore as soon as its wait returns, while the
// post that woke it is still on its way out: the poster must not touch the
// object after making the count visible. Heap objects, so ASan sees a late
// touch; sleeping, timed and spinning waiters alike.
TEST(Semaphore, AWaiterMayDestroyItAsSoonAsItsWaitReturns)
{
    const int rounds = 20000;
    std::atomic<mirn::semaphore *> current{nullptr};
    mirn::semaphore handed(0x7fffffff, 0), ready(0x7fffffff, 0);
    std::thread poster([&] {
        for (int i = 0; i < rounds; ++i) {
            handed.wait();
            current.load()->post();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        auto *s = new mirn::semaphore(1, 0);
        current = s;
        handed.post();
        if (i % 3 == 0) {
            s->wait();
        } else if (i % 3 == 1) {
            ASSERT_TRUE(s->wait_ms(10000));
        } else {
            // Awake when the count arrives, so it returns the moment the
            // poster makes the count visible.
            while (!s->wait_ms(0)) {
            }
        }
        delete s;
    }
    poster.join();
}

// Several waiters (timed ones that give up, and untimed ones) against several
// posters: every post is taken exactly once, a timed-out wait takes nothing,
// and no sleeper is left behind while the count is positive.
TEST(Semaphore, EveryPostIsTakenOnceUnderContention)
{
    mirn::semaphore s(0x7fffffff, 0);
    const int posters = 4, posts_each = 5000, waiters = 4;
    const int total = posters * posts_each;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w) {
        threads.emplace_back([&, w] {
            while (taken.load() < total) {
                if (w % 2 == 0) {
                    if (s.wait_ms(1))
                        ++taken;
                } else if (s.wait_ms(200)) {
                    ++taken;
                }
            }
        });
    }
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < posts_each; ++i)
                s.post();
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(taken.load(), total);
    EXPECT_FALSE(s.wait_ms(0));
}

// Sleeping waiters are each woken by their own post, untimed and timed.
TEST(Semaphore, EachPostWakesOneSleeper)
{
    mirn::semaphore s(0x7fffffff, 0);
    const int sleepers = 8;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < sleepers; ++i) {
        threads.emplace_back([&, i] {
            if (i % 2 == 0)
                s.wait();
            else
                EXPECT_TRUE(s.wait_ms(60000));
            ++woken;
        });
    }
    for (int i = 0; i < sleepers; ++i)
        s.post();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(woken.load(), sleepers);
    EXPECT_FALSE(s.wait_ms(0));
}

TEST(Thread, NamesAndSynchronize)
{
    fn_thread named(false, [] {}, "worker", 3);
    EXPECT_EQ(named.name(), "worker:3");
    fn_thread unnamed(false, [] {}, "", 3);
    EXPECT_EQ(unnamed.name(), "");
    // Never started: returns at once, any number of times.
    unnamed.synchronize();
    unnamed.synchronize();

    std::atomic<int> runs{0};
    fn_thread t(false, [&] { ++runs; });
    t.detach();
    t.synchronize();
    t.synchronize();
    EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, SecondDetachThrowsAndStartsNothing)
{
    std::atomic<int> runs{0};
    fn_thread t(false, [&] { ++runs; });
    t.detach();
    try {
        t.detach();
        FAIL() << "second detach started";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'detach'");
    }
    t.synchronize();
    EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, AutoDeleteThreadDeletesItselfAndCountsDrop)
{
    mirn::init_thread();
    const int32_t before = mirn::running_threads();
    mirn::semaphore release(1, 0), destroyed(1, 0);
    struct self_deleting : fn_thread {
        mirn::semaphore &gone;
        self_deleting(std::function<void()> f, mirn::semaphore &g) : fn_thread(true, std::move(f)), gone(g) {}
        ~self_deleting() override { gone.post(); }
    };
    auto *t = new self_deleting([&] { release.wait(); }, destroyed);
    t->detach();
    EXPECT_EQ(mirn::running_threads(), before + 1);
    EXPECT_GE(mirn::max_running_threads(), before + 1);
    release.post();
    EXPECT_TRUE(destroyed.wait_ms(10000));
}

TEST(Thread, DestructorWaitsForTheBody)
{
    std::atomic<bool> finished{false};
    mirn::semaphore entered(1, 0);
    {
        fn_thread t(false, [&] {
            entered.post();
            std::this_thread::yield();
            finished = true;
        });
        t.detach();
        ASSERT_TRUE(entered.wait_ms(10000));
    }
    EXPECT_TRUE(finished.load());
}

TEST(Locks, RecursiveAndReadWriteGuards)
{
    mirn::rec_mutex m;
    {
        mirn::rec_lock outer(m);
        mirn::rec_lock inner(&m);
        inner.unlock();
        inner.unlock();
    }
    // Released: another thread can take it.
    std::thread other([&] { mirn::rec_lock l(m); });
    other.join();

    mirn::rw_mutex rw;
    int value = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                mirn::rw_lock_w w(rw);
                ++value;
            }
        });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                mirn::rw_lock_r r(rw);
                EXPECT_GE(value, 0);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(value, 4000);

    pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    {
        slock l(plain);
        EXPECT_EQ(pthread_mutex_trylock(&plain), EBUSY);
    }
    EXPECT_EQ(pthread_mutex_trylock(&plain), 0);
    pthread_mutex_unlock(&plain);
}

TEST(Locks, GlobalLockIsRecursiveAndRecordsForbiddenThreads)
{
    mirn::init_mirnlock();
    mirn::init_mirnlock();
    ASSERT_NE(mirn::mirn_lock, nullptr);
    mirn::mirn_lock();
    mirn::mirn_lock();
    mirn::mirn_unlock();
    mirn::mirn_unlock();
    mirn::mirn_lock_forbidden(mirn::get_current_thread_id());
    EXPECT_TRUE(mirn::mirn_lock_is_forbidden(mirn::get_current_thread_id()));
    EXPECT_FALSE(mirn::mirn_lock_is_forbidden(mirn::get_current_thread_id() + 1));
}

} // namespace
