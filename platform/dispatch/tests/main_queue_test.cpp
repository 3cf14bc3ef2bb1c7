#include <platform/dispatch/main_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::dispatch::main_queue;

namespace {

TEST(MainQueue, WorkRunsInOrderOnTheDrainingThreadAndSyncWaitsAndRethrows)
{
    main_queue &q = main_queue::get();
    std::vector<int> order;
    std::thread::id ran_on;
    std::atomic<bool> sync_returned{false};
    std::thread poster([&] {
        q.async([&] { order.push_back(1); });
        q.sync([&] {
            order.push_back(2);
            ran_on = std::this_thread::get_id();
        });
        sync_returned = true;
        EXPECT_THROW(q.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
        q.async([] { throw std::runtime_error("logged, not fatal"); });
        q.async([&] { q.quit(); });
    });
    q.run();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_TRUE(sync_returned);
    // On the draining thread itself sync runs at once.
    bool inline_ran = false;
    q.async([&] { q.sync([&] { inline_ran = true; }); });
    q.run_once(1000);
    EXPECT_TRUE(inline_ran);
}

TEST(MainQueue, TimersRepeatUntilCancelled)
{
    main_queue &q = main_queue::get();
    int ticks = 0;
    uint64_t id = 0;
    id = q.add_timer(10, [&] {
        if (++ticks == 3)
            q.cancel_timer(id);
    });
    for (int i = 0; i < 100 && ticks < 3; ++i)
        q.run_once(100);
    EXPECT_EQ(ticks, 3);
    q.run_once(50);
    EXPECT_EQ(ticks, 3);
}

} // namespace

// An object released with the last work that holds it may use the queue in
// its destructor (the overlays cancel their timers and post there).
TEST(MainQueue, WhatWorkHoldsIsReleasedOutsideTheQueuesLock)
{
    main_queue &q = main_queue::get();
    struct holder {
        holder(main_queue &queue, uint64_t id, bool *flag) : q(queue), timer(id), released(flag) {}
        main_queue &q;
        uint64_t timer;
        bool *released;
        ~holder()
        {
            q.cancel_timer(timer);
            q.async([r = released] { *r = true; });
        }
    };
    bool released = false;
    const uint64_t timer = q.add_timer(100000, [] {});
    auto h = std::make_shared<holder>(q, timer, &released);
    q.async([h] {});
    h.reset();
    q.run_once(1000);
    q.run_once(1000);
    EXPECT_TRUE(released);
}

TEST(MainQueue, WakeHookHearsEveryPostAndTimerAndTellsWhenTheNextIsDue)
{
    platform::dispatch::main_queue &q = platform::dispatch::main_queue::own();
    std::atomic<int> wakes{0};
    q.set_wake_hook([&] { ++wakes; });
    int ran = 0;
    std::thread poster([&] {
        q.async([&] { ++ran; });
        q.async([&] { ++ran; });
    });
    poster.join();
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(q.run_once(0), 2);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(q.next_timer_due_ms(), -1);
    const uint64_t timer = q.add_timer(60000, [] {});
    EXPECT_EQ(wakes.load(), 3);
    const int due = q.next_timer_due_ms();
    EXPECT_GT(due, 50000);
    EXPECT_LE(due, 60000);
    q.cancel_timer(timer);
    q.set_wake_hook(nullptr);
    q.async([] {});
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_EQ(q.run_once(0), 1);
}
