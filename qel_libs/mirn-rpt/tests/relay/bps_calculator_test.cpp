#include <mirn-rpt/relay/bps_calculator.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace {

using mirn::bps_calculator;

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

struct fake_time : ::testing::Test {
    void SetUp() override { g_now = 1000000; }
    bps_calculator calc{&fake_clock};
};

using AmountsTest = fake_time;
using BurstsTest = fake_time;

TEST_F(AmountsTest, RateIsBytesPerMillisecondSinceTheOldestAmount)
{
    EXPECT_EQ(calc.get_bps(), 0u);
    calc.recv(5000);
    EXPECT_EQ(calc.get_bps(), 0u) << "no time has passed yet";
    g_now += 100;
    calc.sent(3000, false);
    g_now += 100;
    EXPECT_EQ(calc.get_bps(), 40u);
}

TEST_F(AmountsTest, ExpiredAmountsGoButTheTwoNewestStay)
{
    for (int i = 0; i < 3; ++i) {
        calc.recv(100 + i);
        g_now += 31000;
    }
    ASSERT_EQ(calc.packs().size(), 2u);
    EXPECT_EQ(calc.packs().front().bytes, 101u);
    EXPECT_EQ(calc.packs().back().bytes, 102u);

    // The reset drops what is older than 5 s, again down to 2 at least.
    bps_calculator recent(&fake_clock);
    for (int64_t age : {9000, 6000, 4000, 1000}) {
        g_now = 2000000 - age;
        recent.recv(static_cast<uint64_t>(age));
    }
    g_now = 2000000;
    recent.reset_check_bps();
    ASSERT_EQ(recent.packs().size(), 2u);
    EXPECT_EQ(recent.packs().front().bytes, 4000u);
}

TEST_F(BurstsTest, AckClosesTheOldestOpenBurstAndRatesTheClosedOnes)
{
    calc.sent(500, false); // no burst open: recorded as an amount only
    EXPECT_TRUE(calc.bursts().empty());
    EXPECT_EQ(calc.packs().size(), 1u);

    calc.sent(1000, true);
    g_now += 10;
    calc.sent(2000, true);
    calc.sent(1000, false); // joins the oldest open burst
    calc.sleep(4);          // booked in the newest open burst
    g_now += 10;
    calc.ack();
    ASSERT_EQ(calc.bursts().size(), 2u);
    EXPECT_EQ(calc.bursts()[0].elapsed, 20);
    EXPECT_EQ(calc.bursts()[0].bytes, 2000u);
    EXPECT_EQ(calc.bursts()[1].elapsed, -1) << "the second burst stays open";
    EXPECT_EQ(calc.bursts()[1].slept, 4);
    EXPECT_EQ(calc.last_rate, 100u) << "2000 bytes in 20 ms; the open burst is not counted";

    g_now += 10;
    calc.ack(); // 2000 + 2000 bytes over 20 + (20 - 4) ms
    EXPECT_EQ(calc.last_rate, 4000u / 36u);
}

TEST_F(BurstsTest, NoTransferTimeLeftGivesRateZero)
{
    // Pauses equal to the burst, then longer than it: the time sum is 0 and
    // then negative, which an unsigned division would turn into a huge rate.
    for (int64_t slept : {10, 25}) {
        bps_calculator c(&fake_clock);
        c.sent(4096, true);
        c.sleep(slept);
        g_now += 10;
        c.ack();
        EXPECT_EQ(c.last_rate, 0u) << "slept " << slept;
    }
}

TEST_F(BurstsTest, BurstsOlderThanAMinuteGoKeepingTwoCounted)
{
    // One burst every 40 s: each ack that counts 3 drops those past 60 s.
    for (int i = 0; i < 4; ++i) {
        calc.sent(1000, true);
        g_now += 10;
        calc.ack();
        g_now += 40000;
    }
    ASSERT_EQ(calc.bursts().size(), 2u);
    EXPECT_EQ(calc.bursts().front().start, 1000000 + 2 * 40010);

    g_now += 200000;
    calc.ack();
    EXPECT_EQ(calc.bursts().size(), 2u) << "however old, two counted bursts stay";
}

TEST_F(AmountsTest, CheckBpsWeighsTheExcessOverTheLimit)
{
    const uint64_t big = uint64_t(1) << 60;
    const int64_t saturated = std::numeric_limits<int32_t>::max();
    struct row {
        const char *what;
        uint64_t limit;
        std::vector<std::pair<int64_t, uint64_t>> amounts; // age in ms, bytes
        int64_t expected;
    } rows[] = {
        {"limit 0 checks nothing", 0, {{1000, 1 << 20}}, 0},
        {"no traffic", 1, {}, 0},
        {"exactly the limit", 1, {{1000, 1024}}, 0},
        {"twice the limit everywhere", 1, {{1000, 2048}}, 1024},
        {"twice the limit, in KiB", 100, {{1000, 204800}}, 1024},
        {"only old traffic carries its excess to the short windows", 1, {{6000, 6 * 2048}}, 1024},
        {"only recent traffic is over the limit", 1, {{6000, 0}, {1000, 2048}}, (0 + 2 * 1024 + 1024) / 4},
        {"this millisecond's bytes count whole", 1, {{0, 3072}}, 2048},
        {"huge amounts saturate instead of wrapping", 1, {{1, big}, {1, big}}, saturated},
    };
    for (const row &r : rows) {
        bps_calculator c(&fake_clock);
        const int64_t now = 5000000;
        for (auto [age, bytes] : r.amounts) {
            g_now = now - age;
            c.recv(bytes);
        }
        g_now = now;
        EXPECT_EQ(c.check_bps(r.limit), r.expected) << r.what;
    }
}

} // namespace
