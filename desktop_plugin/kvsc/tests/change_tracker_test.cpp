/*
 * Checks what change_tracker records, hands out from get_update and forgets in commit_sent, for
 * changed, moved and lossy areas. The first tests use a few hand-made rectangles with known
 * answers. The larger ones keep a model region, expect_changed, by plain unions and subtractions,
 * and compare the tracker with it after additions, updates and commits, with one_by_one_simplify
 * as the reference for how handed-out boxes grow. Their damage comes from synthetic scenes, seeded
 * random rectangles and, when a folder is given, recorded runs. Where time matters it comes from
 * fake_clock, which a test advances by hand, so nothing sleeps.
 */
#include <kvsc/change_tracker.h>
#include <kvsc/synthetic/recorded_run.h>
#include <kvsc/synthetic/synthetic_screen.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace kvsc;

namespace {

struct fake_clock {
    int64_t now = 10000;
    change_tracker::clock_fn fn()
    {
        // Captures this, not the value, so a later change to now reaches the tracker. The clock
        // must therefore outlive the tracker and stay in place; the tests declare it first.
        return [this] { return now; };
    }
};

Region R(int x, int y, int w, int h) { return Region(Rect{x, y, w, h}); }
// A clip larger than any area used with it, so get_update cuts nothing off.
const Region everything = R(0, 0, 4000, 4000);

} // namespace

TEST(ChangeTrackerTest, ChainedMovesBecomeOneMove)
{
    fake_clock clock;
    change_tracker t(clock.fn());
    t.add_copied(R(110, 100, 50, 50), point{10, 0});
    t.add_copied(R(115, 100, 50, 50), point{5, 0});
    // The second move's source, x 110 to 160, is exactly the first one's destination. The pixels
    // now at 115 were at 100 before both moves, hence 10 + 5 = 15.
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
    // The copied area stays whole although part of it is also in changed. The two may overlap, so
    // a consumer has to copy first and then send the changed pixels over the result.
    EXPECT_TRUE(t.copied.equals(R(100, 0, 20, 20)));
}

TEST(ChangeTrackerTest, LargerMoveWinsSmallerBecomesAChange)
{
    change_tracker t;
    t.add_copied(R(300, 300, 100, 100), point{10, 10});
    // A smaller unrelated move: recorded as a change, the larger one kept.
    t.add_copied(R(0, 0, 10, 10), point{0, 5});
    // Area decides: 100 x 100 = 10000 pixels against 10 x 10 = 100. One delta is held at a time,
    // so the loser has to be sent as pixels.
    EXPECT_TRUE(t.copied.equals(R(300, 300, 100, 100)));
    EXPECT_TRUE(t.changed.equals(R(0, 0, 10, 10)));
    // A larger one replaces it and the old destination becomes a change.
    t.add_copied(R(1000, 0, 200, 200), point{-50, 0});
    // 200 x 200 = 40000 pixels beat the 10000 held so far, so the newer move takes over both the
    // region and the delta.
    EXPECT_TRUE(t.copied.equals(R(1000, 0, 200, 200)));
    EXPECT_EQ(t.copy_delta, (point{-50, 0}));
    EXPECT_TRUE(t.changed.equals(R(0, 0, 10, 10) | R(300, 300, 100, 100)));
    // With copies disabled every move is a change.
    change_tracker off;
    off.copy_enabled = false;
    off.add_copied(R(5, 5, 5, 5), point{1, 1});
    // The destination must turn up in changed instead, or the moved pixels would be lost.
    EXPECT_TRUE(off.copied.empty());
    EXPECT_TRUE(off.changed.equals(R(5, 5, 5, 5)));
}

TEST(ChangeTrackerTest, SimplifyGrowsOnTwoGridsWithinTheBounds)
{
    Region four;
    for (int i = 0; i < 4; ++i)
        four.add_rect(Rect{i * 200, i * 200, 3, 3});
    // simplify works in place, so the original is kept for the comparison. Four boxes are below
    // the count of five at which growing starts and must come back untouched.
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
        // Both edges are worked out with the same numbers for x and y, as the boxes lie on the
        // diagonal. For the second box p is 300: pass 1 gives 288 to 324, pass 2 gives 272 to 352.
        const int p = 100 + i * 200;
        const int a1 = (p - 12) / 12 * 12, a2 = (p + 3 + 23) / 12 * 12;
        const int b1 = (a1 - 16) / 16 * 16, b2 = (a2 + 31) / 16 * 16;
        expect.add_rect(Rect{b1, b1, b2 - b1, b2 - b1});
    }
    // The bounds run from 100 to 903, which is 803 wide. The first box's near edge, grown to 64,
    // is cut back to 100 here.
    expect.intersect_rect(Rect{100, 100, 803, 803});
    EXPECT_TRUE(s.equals(expect));
    // The boxes start 200 apart and grow far less than that, so none of them merge and the count
    // stays at five.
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
    // Committing an area as lossy moves it from changed to lossy: it has been sent, but still
    // needs a refresh at full quality.
    t.commit_sent(out, s);
    EXPECT_TRUE(t.lossy.equals(area));
    for (int i = 0; i < 10; ++i) {
        // Each round is a new change followed by a new lossy send, so the quiet time starts again
        // every 200 ms.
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
    // The last check inside the loop is at 1100 ms. The loop leaves the clock at last_change +
    // 1200, the moment the next get_update is asked about.
    for (clock.now = last_change + 100; clock.now < last_change + 1200; clock.now += 100) {
        t.get_update(u, everything);
        EXPECT_TRUE(u.idle.empty()) << clock.now - last_change;
    }
    EXPECT_TRUE(t.get_update(u, everything));
    EXPECT_TRUE(u.idle.equals(area));
    // An idle area is handed out separately. Nothing is newly changed, yet get_update returns true
    // because there is a refresh to send.
    EXPECT_TRUE(u.changed.empty());
}

TEST(ChangeTrackerTest, CommitRemovesWhatWasSentAndCompletesLossyBatches)
{
    fake_clock clock;
    change_tracker t(clock.fn());
    t.add_changed(R(0, 0, 100, 100));
    // The delta leads from source to destination, so the source is at y = -300. It does not touch
    // the changed square, and no dirty pixels travel with the move.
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
    // commit_sent fills out with the union of the lossless, lossy and copied parts.
    EXPECT_TRUE(out.equals(R(0, 0, 100, 100) | R(200, 0, 50, 50)));
    // The lossy half, rows 50 to 100, now waits as one batch until refreshes have covered it.
    ASSERT_EQ(t.pending().size(), 1u);
    // Nothing left: no update (the lossy area is not idle yet).
    EXPECT_FALSE(t.get_update(u, everything));

    // Half the lossy batch refreshed: not complete; the other half: complete.
    sent_update r1;
    r1.refreshed = R(0, 50, 50, 50);
    t.commit_sent(out, r1);
    // commit_sent writes completed into the sent_update passed to it. It stays empty here because
    // the right half of the batch, x 50 to 100, is still lossy.
    EXPECT_TRUE(r1.completed.empty());
    ASSERT_EQ(t.pending().size(), 1u);
    sent_update r2;
    r2.refreshed = R(50, 50, 50, 50);
    t.commit_sent(out, r2);
    // The whole 100 x 50 batch is reported, not just the half that finished it.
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
    // The lossy mark is now at the destination alone; the place the pixels came from no longer
    // carries it.
    EXPECT_TRUE(t.lossy.equals(R(100, 0, 10, 10)));
}

namespace {

// The regions as adding the damage one rectangle at a time and growing the
// boxes one at a time gives them: what the tracker hands out must not differ.
void one_by_one_simplify(Region &region)
{
    // Fewer than five boxes are handed out as they are.
    if (region.num_rects() < 5)
        return;
    const Rect bounds = region.bounding_rect();
    Region r = region;
    std::vector<Rect> rects;
    // The second pass is skipped if growing in the first has merged the boxes to fewer than five.
    for (int pass = 0; pass < 2 && r.num_rects() >= 5; ++pass) {
        const int32_t g = pass == 0 ? 12 : 16;
        r.get_rects(rects);
        Region grown;
        for (const Rect &rc : rects) {
            // The near edge moves back by one grid step and is then rounded to the grid: with g =
            // 12, 100 becomes 88 / 12 * 12 = 84.
            const int32_t x1 = (rc.x - g) / g * g, y1 = (rc.y - g) / g * g;
            int32_t x2 = rc.x + rc.width + 2 * g - 1, y2 = rc.y + rc.height + 2 * g - 1;
            // Integer division rounds toward zero, so a negative far edge needs the second form to
            // round down. With g = 12, -5 gives -16 / 12 * 12 = -12, where plain division would
            // give 0.
            x2 = (x2 >= 0 ? x2 / g : (x2 - g + 1) / g) * g;
            y2 = (y2 >= 0 ? y2 / g : (y2 - g + 1) / g) * g;
            grown.add_rect(Rect{x1, y1, x2 - x1, y2 - y1});
        }
        // Clipping to the original bounds after each pass keeps the growth from reaching outside
        // the damage as a whole.
        grown.intersect_rect(bounds);
        r.swap(grown);
    }
    region.swap(r);
}

// Damage to replay: one list of rectangles per frame, in the order they are added, and the screen
// size used as the clip.
struct damage_run {
    std::string name;
    int32_t width = 0, height = 0;
    std::vector<std::vector<Rect>> frames;
};

damage_run scene_run(synthetic::scene kind, int32_t w, int32_t h)
{
    synthetic::screen_config config;
    config.width = w;
    config.height = h;
    config.kind = kind;
    synthetic::screen_driver screen(config);
    // The first grab hands out the whole screen. It is taken and dropped here, so that each later
    // grab holds the damage of one step.
    screen.grab_frame(0, Rect{0, 0, w, h});
    damage_run run{std::string(synthetic::scene_name(kind)) + " " + std::to_string(w), w, h, {}};
    for (int i = 0; i < 12; ++i) {
        screen.step();
        std::vector<Rect> rects;
        // The frame returned is a temporary that lives until the end of this statement, so the
        // rectangles are copied out within it. Just the changed region is taken; a move reported
        // as a copy is not part of the run.
        screen.grab_frame(0, Rect{0, 0, w, h})->changed.get_rects(rects);
        run.frames.push_back(rects);
    }
    return run;
}

// Small scattered damage, touching and overlapping, some of it partly off
// the clip, and frames of few rectangles (handed out as they are).
damage_run random_run(uint32_t seed, int per_frame, int size)
{
    std::mt19937 rng(seed);
    damage_run run{"random " + std::to_string(per_frame) + "x" + std::to_string(size), 1920, 1080, {}};
    for (int f = 0; f < 8; ++f) {
        std::vector<Rect> rects;
        // Frames 3 and 7 are the small ones, with 1 + 3 = 4 and 1 + 7 % 5 = 3 rectangles, below
        // the five at which growing starts.
        const int n = f % 4 == 3 ? 1 + f % 5 : per_frame;
        // Braced initialisers are evaluated left to right, so the four rng() calls have a fixed
        // order and a seed gives the same rectangles on each run. Converting to int before
        // subtracting 20 lets positions go negative.
        for (int i = 0; i < n; ++i)
            rects.push_back(Rect{int(rng() % 1960) - 20, int(rng() % 1120) - 20, int(1 + rng() % size),
                                 int(1 + rng() % size)});
        run.frames.push_back(rects);
    }
    return run;
}

std::vector<damage_run> damage_runs()
{
    std::vector<damage_run> runs;
    for (auto kind : {synthetic::scene::text_scroll, synthetic::scene::video, synthetic::scene::moving_window}) {
        runs.push_back(scene_run(kind, 640, 480));
        runs.push_back(scene_run(kind, 1920, 1080));
    }
    runs.push_back(random_run(5, 600, 16));
    runs.push_back(random_run(7, 200, 64));
    runs.push_back(random_run(9, 40, 3));
    // Recorded runs of a real screen, when a folder of them is given.
    if (const char *dir = std::getenv("KVSC_XSCENE_RUNS")) {
        // With an error_code, a folder that cannot be opened gives an empty loop instead of an
        // exception.
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
            synthetic::recorded_run rec;
            std::string error;
            // The extension is tested first, so load is tried on .run files alone; one that fails
            // to load is skipped.
            if (entry.path().extension() != ".run" || !synthetic::recorded_run::load(entry.path().string(), rec, error))
                continue;
            damage_run run{"xscene " + rec.name, rec.width, rec.height, {}};
            for (const auto &frame : rec.frames)
                run.frames.push_back(frame.rects);
            runs.push_back(run);
        }
    }
    return runs;
}

} // namespace

TEST(ChangeTrackerTest, HandsOutTheRegionsOfOneByOneDamage)
{
    for (const damage_run &run : damage_runs()) {
        SCOPED_TRACE(run.name);
        fake_clock clock;
        change_tracker t(clock.fn());
        const Region clip = R(0, 0, run.width, run.height);
        // The model of t.changed. It is not clipped, so damage off the screen stays in it from
        // frame to frame.
        Region expect_changed;
        for (size_t f = 0; f < run.frames.size(); ++f) {
            SCOPED_TRACE(f);
            for (const Rect &r : run.frames[f]) {
                t.add_changed(Region(r));
                expect_changed.add_rect(r);
            }
            // Half the frames are read between the additions too.
            if (f % 2) {
                ASSERT_TRUE(t.changed.equals(expect_changed));
                // Adds after a read, so that damage recorded once the region has been looked at
                // must still be joined to it.
                t.add_changed(R(7, 9, 30, 2));
                expect_changed.add_rect(Rect{7, 9, 30, 2});
            }
            ASSERT_TRUE(t.changed.equals(expect_changed));
            update_info u;
            t.get_update(u, clip);
            // Clip first, then grow: the bounds that limit the growth are those of the clipped
            // damage, so no box handed out passes the edge of the clip.
            Region expect = expect_changed & clip;
            one_by_one_simplify(expect);
            ASSERT_TRUE(u.changed.equals(expect)) << u.changed.num_rects() << " vs " << expect.num_rects();
            // Unclipped, off-screen boxes included.
            Region whole = expect_changed, whole_expect = expect_changed;
            change_tracker::simplify(whole);
            one_by_one_simplify(whole_expect);
            ASSERT_TRUE(whole.equals(whole_expect));
            // Send the first half of the bands; the rest stays changed.
            std::vector<Rect> rects;
            // Rounds down: with a single box nothing is sent and all the damage is carried into
            // the next frame.
            u.changed.get_rects(rects);
            sent_update s;
            for (size_t i = 0; i < rects.size() / 2; ++i)
                s.lossless_sent.add_rect(rects[i]);
            Region out;
            t.commit_sent(out, s);
            // The boxes sent may be larger than the damage under them. Subtracting them from the
            // model takes away just the damage they covered.
            expect_changed.subtract(s.lossless_sent);
            ASSERT_TRUE(t.changed.equals(expect_changed));
            clock.now += 33;
        }
    }
}

namespace {

std::vector<Rect> scattered(uint32_t seed, int n, int size)
{
    std::mt19937 rng(seed);
    std::vector<Rect> rects;
    for (int i = 0; i < n; ++i)
        rects.push_back(
            Rect{int(rng() % 1960) - 20, int(rng() % 1120) - 20, int(1 + rng() % size), int(1 + rng() % size)});
    return rects;
}

// Squares of 12 x 12 down a diagonal, each drawn as eight overlapping
// strips, so that no row of pixels crosses more than one of them.
std::vector<Rect> diagonal_squares(int squares)
{
    // Strip k covers rows k to k + 4, so eight strips fill 12 rows. Five squares are 40 additions
    // but five boxes once merged, enough to be grown; four squares are 32 additions and stay below
    // the limit.
    std::vector<Rect> rects;
    for (int s = 0; s < squares; ++s)
        for (int k = 0; k < 8; ++k)
            rects.push_back(Rect{100 + s * 150, 100 + s * 150 + k, 12, 5});
    return rects;
}

} // namespace

TEST(ChangeTrackerTest, CommitKeepsExactlyWhatWasNotSent)
{
    // What happens between the update being handed out and its commit. read goes on to add as
    // well.
    enum class between { nothing, add, read, update_again };
    // What is reported as sent: the boxes handed out, those plus a strip along the top, or the
    // first half of them.
    enum class sending { handed, handed_and_more, half };
    struct test_case {
        const char *name;
        Rect clip;
        std::vector<Rect> damage;
        bool earlier_damage;  // a leftover of an earlier update under the new damage
        between step;
        sending send;
    };
    // The repeated box checks that merged boxes are counted, not additions: forty copies make one
    // box, which must be handed out ungrown.
    const test_case cases[] = {
        {"scattered, all sent", {0, 0, 1920, 1080}, scattered(3, 300, 16), true, between::nothing, sending::handed},
        {"clip inside the screen", {300, 200, 900, 500}, scattered(4, 300, 24), true, between::nothing, sending::handed},
        {"damage after the update", {0, 0, 1920, 1080}, scattered(5, 200, 16), true, between::add, sending::handed},
        {"read and added to before the commit", {0, 0, 1920, 1080}, scattered(6, 200, 16), true, between::read, sending::handed},
        {"second update, smaller clip", {0, 0, 1920, 1080}, scattered(7, 200, 16), true, between::update_again,
         sending::handed},
        {"more than handed sent", {0, 0, 1920, 1080}, scattered(8, 200, 16), false, between::nothing,
         sending::handed_and_more},
        {"half sent", {0, 0, 1920, 1080}, scattered(9, 200, 16), true, between::nothing, sending::half},
        {"forty copies of one box", {0, 0, 1920, 1080}, std::vector<Rect>(40, Rect{50, 60, 30, 20}), false,
         between::nothing, sending::handed},
        {"five separate squares", {0, 0, 1920, 1080}, diagonal_squares(5), false, between::nothing, sending::handed},
        {"four separate squares", {0, 0, 1920, 1080}, diagonal_squares(4), false, between::nothing, sending::handed},
    };
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_clock clock;
        change_tracker t(clock.fn());
        Region clip(c.clip), expect_changed;
        update_info u;
        Region out;
        // Half of an earlier update is sent, so the new damage falls on a remainder that has been
        // through an update and a commit.
        if (c.earlier_damage) {
            for (const Rect &r : scattered(1, 100, 40)) {
                t.add_changed(Region(r));
                expect_changed.add_rect(r);
            }
            t.get_update(u, clip);
            std::vector<Rect> rects;
            u.changed.get_rects(rects);
            sent_update s;
            for (size_t i = 0; i < rects.size() / 2; ++i)
                s.lossless_sent.add_rect(rects[i]);
            t.commit_sent(out, s);
            expect_changed.subtract(s.lossless_sent);
            clock.now += 33;
        }
        for (const Rect &r : c.damage) {
            t.add_changed(Region(r));
            expect_changed.add_rect(r);
        }
        ASSERT_TRUE(t.get_update(u, clip));
        Region expect = expect_changed & clip;
        one_by_one_simplify(expect);
        ASSERT_TRUE(u.changed.equals(expect)) << u.changed.num_rects() << " vs " << expect.num_rects();
        switch (c.step) {
        case between::nothing: break;
        case between::read:
            // Read (and so merged), then added to: all of it stays until sent.
            ASSERT_TRUE(t.changed.equals(expect_changed));
            [[fallthrough]];
        case between::add:
            // This damage arrives after the boxes were handed out. The commit below still
            // subtracts the sent area from all of it, so the parts inside a sent box go and the
            // rest stays.
            for (const Rect &r : scattered(11, 40, 30)) {
                t.add_changed(Region(r));
                expect_changed.add_rect(r);
            }
            break;
        case between::update_again: {
            const Region smaller = R(0, 0, 900, 1080);
            update_info again;
            t.get_update(again, smaller);
            Region expect_again = expect_changed & smaller;
            one_by_one_simplify(expect_again);
            ASSERT_TRUE(again.changed.equals(expect_again));
            // The commit now answers the second update. Damage to the right of x = 900 was not in
            // it and has to remain changed.
            u = again;
            break;
        }
        }
        sent_update s;
        switch (c.send) {
        // The boxes cover all the damage inside the clip, so what is left is the damage outside
        // it, such as parts at negative coordinates.
        case sending::handed: s.lossless_sent = u.changed; break;
        // The clip is the whole screen here, so the handed boxes already cover any damage in the
        // top 40 rows. The commit has to accept a sent area that differs from the one handed out.
        case sending::handed_and_more: s.lossless_sent = u.changed | R(0, 0, 1920, 40); break;
        case sending::half: {
            std::vector<Rect> rects;
            u.changed.get_rects(rects);
            for (size_t i = 0; i < rects.size() / 2; ++i)
                s.lossless_sent.add_rect(rects[i]);
            break;
        }
        }
        t.commit_sent(out, s);
        expect_changed.subtract(s.lossless_sent);
        ASSERT_TRUE(t.changed.equals(expect_changed)) << t.changed.num_rects() << " vs " << expect_changed.num_rects();
        // The next update starts from what is left and nothing else.
        clock.now += 33;
        t.add_changed(R(5, 5, 3, 3));
        expect_changed.add_rect(Rect{5, 5, 3, 3});
        // Uses the case's full clip again, so after the update with the smaller clip the damage
        // beyond x = 900 must be handed out now.
        t.get_update(u, clip);
        expect = expect_changed & clip;
        one_by_one_simplify(expect);
        ASSERT_TRUE(u.changed.equals(expect));
    }
}
