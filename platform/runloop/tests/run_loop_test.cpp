#include <platform/dispatch/main_queue.h>
#include <platform/runloop/run_loop.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace runloop = platform::runloop;
using platform::dispatch::main_queue;

namespace {

TEST(RunLoop, ServesTheMainQueueUntilStoppedFromAnotherThread)
{
    std::promise<std::thread::id> served;
    auto served_on = served.get_future();
    std::thread stopper([&] {
        main_queue::get().async([&] { served.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(served_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        runloop::stop_main();
    });
    runloop::run_main();
    stopper.join();
    EXPECT_EQ(served_on.get(), std::this_thread::get_id());
    EXPECT_FALSE(runloop::main_is_running());
}

TEST(RunLoop, AStopBeforeTheRunEndsItAtOnceAndOnlyOnce)
{
    runloop::stop_main();
    runloop::run_main();
    // The kept stop was used up: the next run serves work again.
    bool inside = false;
    main_queue::get().async([&] {
        inside = runloop::main_is_running();
        runloop::stop_main();
    });
    runloop::run_main();
    EXPECT_TRUE(inside);
}

} // namespace
