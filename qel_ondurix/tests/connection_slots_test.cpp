// The listener's connection bound: a refused take leaves the count alone,
// a slot given back is taken again, and takes racing from many threads
// never pass the bound together.
#include <qel_ondurix/control/connection_slots.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(ConnectionSlots, TakesUpToTheBoundAndAgainAfterAGiveBack)
{
    qel_jox::connection_slots slots(2);
    EXPECT_TRUE(slots.try_take());
    EXPECT_TRUE(slots.try_take());
    EXPECT_FALSE(slots.try_take());
    EXPECT_FALSE(slots.try_take());
    EXPECT_EQ(slots.held(), 2);
    slots.give_back();
    EXPECT_EQ(slots.held(), 1);
    EXPECT_TRUE(slots.try_take());
    EXPECT_FALSE(slots.try_take());

    qel_jox::connection_slots none(0);
    EXPECT_FALSE(none.try_take());
    EXPECT_EQ(none.held(), 0);
}

// Many threads released together each take once: exactly the bound
// succeed, round after round.
TEST(ConnectionSlots, TakesRacingFromManyThreadsNeverPassTheBound)
{
    constexpr int threads = 16;
    constexpr int bound = 4;
    constexpr int rounds = 600;
    std::unique_ptr<qel_jox::connection_slots> slots;
    std::atomic<int> taken{0};
    std::vector<int> overs;
    // The last to arrive checks the round that ended and sets up the next.
    auto next_round = [&, round = 0]() mutable noexcept {
        if (round > 0 && taken.load() != bound)
            overs.push_back(round);
        slots = std::make_unique<qel_jox::connection_slots>(bound);
        taken = 0;
        ++round;
    };
    next_round();
    std::barrier sync(threads, next_round);
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                if (slots->try_take())
                    ++taken;
                sync.arrive_and_wait();
            }
        });
    for (std::thread &t : all)
        t.join();
    EXPECT_TRUE(overs.empty()) << overs.size() << " rounds took other than " << bound << ", first " << overs.front();
}

} // namespace
