#include <kvsc/change_tracker.h>

#include <gtest/gtest.h>

using namespace kvsc;

namespace {

struct fake_clock {
    int64_t now = 10000;
    change_tracker::clock_fn fn()
    {
        return [this] { return now; };
    }
};

Region R(int x, int y, int w, int h) { return Region(Rect{x, y, w, h}); }
const Region everything = R(0, 0, 4000, 4000);

} // namespace

TEST(ChangeTrackerTest, ChainedMovesBecomeOneMove)
{
    fake_clock clock;
    change_tracker t(clock.fn());
    t.add_copied(R(110, 100, 50, 50), point{10, 0});
    t.add_copied(R(115, 100, 50, 50), point{5, 0});
    EXPECT_EQ(t.copy_delta, (point{15, 0}));
    EXPECT_TRUE(t.copied.equals(R(115, 100, 50, 50)));
    // The strip the second move uncovered, and not the moved pixels, is a change.
    EXPECT_TRUE(t.changed.equals(R(110, 100, 5, 50)));
}

TEST(ChangeTrackerTest, MovedDirtyPixelsStayDirty)
{
    change_tracker t;
    t.add_changed(R(0, 0, 10, 10));
    t.add_copied(R(100, 0, 20, 20), point{100, 0});
    // The source (0,0,20,20) held the dirty (0,0,10,10): dirty at the destination too.
    EXPECT_TRUE(t.changed.equals(R(0, 0, 10, 10) | R(100, 0, 10, 10)));
    EXPECT_TRUE(t.copied.equals(R(100, 0, 20, 20)));
}

TEST(ChangeTrackerTest, LargerMoveWinsSmallerBecomesAChange)
{
    change_tracker t;
    t.add_copied(R(300, 300, 100, 100), point{10, 10});
    // A smaller unrelated move: recorded as a change, the larger one kept.
    t.add_copied(R(0, 0, 10, 10), point{0, 5});
    EXPECT_TRUE(t.copied.equals(R(300, 300, 100, 100)));
    EXPECT_TRUE(t.changed.equals(R(0, 0, 10, 10)));
    // A larger one replaces it and the old destination becomes a change.
    t.add_copied(R(1000, 0, 200, 200), point{-50, 0});
    EXPECT_TRUE(t.copied.equals(R(1000, 0, 200, 200)));
    EXPECT_EQ(t.copy_delta, (point{-50, 0}));
    EXPECT_TRUE(t.changed.equals(R(0, 0, 10, 10) | R(300, 300, 100, 100)));
    // With copies disabled every move is a change.
    change_tracker off;
    off.copy_enabled = false;
    off.add_copied(R(5, 5, 5, 5), point{1, 1});
    EXPECT_TRUE(off.copied.empty());
    EXPECT_TRUE(off.changed.equals(R(5, 5, 5, 5)));
}

TEST(ChangeTrackerTest, SimplifyGrowsOnTwoGridsWithinTheBounds)
{
    Region four;
    for (int i = 0; i < 4; ++i)
        four.add_rect(Rect{i * 200, i * 200, 3, 3});
    Region copy = four;
    change_tracker::simplify(copy);
    EXPECT_TRUE(copy.equals(four));

    Region five;
    for (int i = 0; i < 5; ++i)
        five.add_rect(Rect{100 + i * 200, 100 + i * 200, 3, 3});
    Region s = five;
    change_tracker::simplify(s);
    // Pass 1 (12): 100 -> [84, 132); pass 2 (16): [64, 160) for the first box;
    // the last box's far edge is clipped to the bounding box (903).
    Region expect;
    for (int i = 0; i < 5; ++i) {
        const int p = 100 + i * 200;
        const int a1 = (p - 12) / 12 * 12, a2 = (p + 3 + 23) / 12 * 12;
        const int b1 = (a1 - 16) / 16 * 16, b2 = (a2 + 31) / 16 * 16;
        expect.add_rect(Rect{b1, b1, b2 - b1, b2 - b1});
    }
    expect.intersect_rect(Rect{100, 100, 803, 803});
    EXPECT_TRUE(s.equals(expect));
    EXPECT_EQ(s.num_rects(), 5);
    EXPECT_EQ(s.bounding_rect(), (Rect{100, 100, 803, 803}));
}

TEST(ChangeTrackerTest, LossyAreasTurnIdleAfterQuietSecondAndAHalf)
{
    fake_clock clock;
    change_tracker t(clock.fn());
    const Region area = R(0, 0, 64, 64);
    update_info u;
    // Sent lossy, and it keeps changing every 200 ms: never idle.
    t.add_changed(area);
    ASSERT_TRUE(t.get_update(u, everything));
    sent_update s;
    s.lossy_sent = area;
    Region out;
    t.commit_sent(out, s);
    EXPECT_TRUE(t.lossy.equals(area));
    for (int i = 0; i < 10; ++i) {
        clock.now += 200;
        t.add_changed(area);
        t.get_update(u, everything);
        EXPECT_TRUE(u.idle.empty()) << i;
        sent_update again;
        again.lossy_sent = area;
        t.commit_sent(out, again);
    }
    // Quiet from now on, updates every 100 ms: idle once 1.2 s have passed.
    const int64_t last_change = clock.now;
    for (clock.now = last_change + 100; clock.now < last_change + 1200; clock.now += 100) {
        t.get_update(u, everything);
        EXPECT_TRUE(u.idle.empty()) << clock.now - last_change;
    }
    EXPECT_TRUE(t.get_update(u, everything));
    EXPECT_TRUE(u.idle.equals(area));
    EXPECT_TRUE(u.changed.empty());
}

TEST(ChangeTrackerTest, CommitRemovesWhatWasSentAndCompletesLossyBatches)
{
    fake_clock clock;
    change_tracker t(clock.fn());
    t.add_changed(R(0, 0, 100, 100));
    t.add_copied(R(200, 0, 50, 50), point{0, 300});
    update_info u;
    ASSERT_TRUE(t.get_update(u, everything));
    EXPECT_EQ(u.copy_delta, (point{0, 300}));
    sent_update s;
    s.lossless_sent = R(0, 0, 100, 50);
    s.lossy_sent = R(0, 50, 100, 50);
    s.copied_sent = u.copied;
    Region out;
    t.commit_sent(out, s);
    EXPECT_TRUE(out.equals(R(0, 0, 100, 100) | R(200, 0, 50, 50)));
    ASSERT_EQ(t.pending().size(), 1u);
    // Nothing left: no update (the lossy area is not idle yet).
    EXPECT_FALSE(t.get_update(u, everything));

    // Half the lossy batch refreshed: not complete; the other half: complete.
    sent_update r1;
    r1.refreshed = R(0, 50, 50, 50);
    t.commit_sent(out, r1);
    EXPECT_TRUE(r1.completed.empty());
    ASSERT_EQ(t.pending().size(), 1u);
    sent_update r2;
    r2.refreshed = R(50, 50, 50, 50);
    t.commit_sent(out, r2);
    EXPECT_TRUE(r2.completed.equals(R(0, 50, 100, 50)));
    EXPECT_TRUE(t.pending().empty());
    EXPECT_TRUE(t.lossy.empty());

    // Reset empties everything but keeps the clock slot and copy flag.
    t.add_changed(R(1, 1, 1, 1));
    const int64_t slot = t.last_slot_time;
    t.reset();
    EXPECT_TRUE(t.changed.empty());
    EXPECT_EQ(t.last_slot_time, slot);
}

TEST(ChangeTrackerTest, LossyPixelsTravelWithTheMove)
{
    fake_clock clock;
    change_tracker t(clock.fn());
    t.lossy = R(0, 0, 10, 10);
    t.add_copied(R(100, 0, 10, 10), point{100, 0});
    update_info u;
    t.get_update(u, everything);
    EXPECT_TRUE(t.lossy.equals(R(100, 0, 10, 10)));
}
