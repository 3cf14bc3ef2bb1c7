// The expiring cache and the range map: ages on a pinned clock, flush
// order, and the range arithmetic at merges, cuts and the type's ends.
#include <mirn-rpt/core/cache_age.h>
#include <mirn-rpt/core/integer_range_map.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

int64_t g_clock = 0;
int64_t pinned_clock() { return g_clock; }

TEST(CacheAge, EntriesLiveUntilAFlushAfterTheirAge)
{
    g_clock = 1000;
    mirn::cache_AGE<std::string, int> cache(600, &pinned_clock);
    cache.set_base("a", 1);
    g_clock = 1300;
    cache.set_base("b", 2);
    g_clock = 1700; // a is 700 ms old, b 400 ms: still reachable without a flush
    ASSERT_NE(cache.get_refresh("b"), nullptr);
    g_clock = 1900; // a 900 ms, b refreshed 200 ms ago
    ASSERT_NE(cache.get_refresh("a"), nullptr);
    // The fetch above stamped a again: only an entry past the age goes.
    g_clock = 2350; // a 450 ms, b 650 ms
    EXPECT_EQ(cache.flush_over_limit(), 1);
    EXPECT_EQ(cache.get_refresh("b"), nullptr);
    ASSERT_NE(cache.get_refresh("a"), nullptr);
    EXPECT_EQ(*cache.get_refresh("a"), 1);
    // Exactly at the age an entry stays; one millisecond later it goes.
    g_clock += 600;
    EXPECT_EQ(cache.flush_over_limit(), 0);
    g_clock += 1;
    EXPECT_EQ(cache.flush_over_limit(), 1);
    EXPECT_TRUE(cache.empty());
}

TEST(CacheAge, ReplaceAndRemove)
{
    g_clock = 0;
    mirn::cache_AGE<std::string, std::string> cache(10, &pinned_clock);
    cache.set_base("k", "old");
    g_clock = 8;
    cache.set_base("k", "new"); // replaces and stamps again
    EXPECT_EQ(cache.size(), 1u);
    g_clock = 15;
    EXPECT_EQ(cache.flush_over_limit(), 0);
    EXPECT_EQ(*cache.get_refresh("k"), "new");
    EXPECT_TRUE(cache.remove("k"));
    EXPECT_FALSE(cache.remove("k"));
    EXPECT_EQ(cache.get_refresh("k"), nullptr);
}

using ranges = std::map<unsigned long long, unsigned long long>;
constexpr unsigned long long k_max = std::numeric_limits<unsigned long long>::max();

struct range_step {
    bool insert;
    unsigned long long a, b;
    bool changed;
    ranges after;
};

TEST(IntegerRangeMap, InsertAndRemoveTable)
{
    const std::vector<std::vector<range_step>> cases = {
        // Reversed bounds change nothing.
        {{true, 5, 4, false, {}}, {false, 5, 4, false, {}}},
        // Touching ranges merge on both sides; a covered insert is no change.
        {{true, 10, 19, true, {{10, 19}}},
         {true, 20, 29, true, {{10, 29}}},
         {true, 0, 8, true, {{0, 8}, {10, 29}}},
         {true, 9, 9, true, {{0, 29}}},
         {true, 3, 29, false, {{0, 29}}}},
        // One insert swallows several following ranges and overlaps.
        {{true, 10, 12, true, {{10, 12}}},
         {true, 20, 22, true, {{10, 12}, {20, 22}}},
         {true, 30, 32, true, {{10, 12}, {20, 22}, {30, 32}}},
         {true, 5, 25, true, {{5, 25}, {30, 32}}},
         {true, 11, 40, true, {{5, 40}}}},
        // Cuts keep heads and tails; a miss reports false.
        {{true, 0, 299, true, {{0, 299}}},
         {false, 0, 99, true, {{100, 299}}},
         {false, 200, 299, true, {{100, 199}}},
         {false, 150, 150, true, {{100, 149}, {151, 199}}},
         {false, 0, 99, false, {{100, 149}, {151, 199}}},
         {false, 120, 160, true, {{100, 119}, {161, 199}}},
         {false, 0, 1000, true, {}}},
        // The type's ends neither wrap nor overflow.
        {{true, k_max - 1, k_max, true, {{k_max - 1, k_max}}},
         {true, 0, 0, true, {{0, 0}, {k_max - 1, k_max}}},
         {true, 1, k_max - 2, true, {{0, k_max}}},
         {false, k_max, k_max, true, {{0, k_max - 1}}},
         {false, 0, 0, true, {{1, k_max - 1}}}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        mirn::integer_range_map<unsigned long long> map;
        for (size_t s = 0; s < cases[c].size(); ++s) {
            const range_step &step = cases[c][s];
            const bool changed = step.insert ? map.insert(step.a, step.b) : map.remove(step.a, step.b);
            EXPECT_EQ(changed, step.changed) << "case " << c << " step " << s;
            EXPECT_EQ(map.ranges(), step.after) << "case " << c << " step " << s;
            EXPECT_EQ(map.empty(), step.after.empty());
        }
    }
}

} // namespace
