#include <kvsc/region.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

using namespace kvsc;

namespace {

constexpr int N = 40;  // model grid: pixels 0..N-1 each way, offset for translation
using pixels = std::set<std::pair<int64_t, int64_t>>;

pixels model_of(const Region &r)
{
    pixels p;
    const region_rec &rec = r.rec();
    for (int64_t i = 0; i < rec.count; ++i)
        for (int64_t y = rec.boxes[i].y1; y < rec.boxes[i].y2; ++y)
            for (int64_t x = rec.boxes[i].x1; x < rec.boxes[i].x2; ++x)
                p.insert({x, y});
    return p;
}

pixels model_rect(const Rect &r)
{
    pixels p;
    for (int64_t y = r.y; y < int64_t(r.y) + r.height; ++y)
        for (int64_t x = r.x; x < int64_t(r.x) + r.width; ++x)
            p.insert({x, y});
    return p;
}

// The banding invariants, the extents, and no zero-area boxes among
// positive-area input.
void check_invariants(const Region &r, const char *what)
{
    const region_rec &rec = r.rec();
    box ext{};
    for (int64_t i = 0; i < rec.count; ++i) {
        const box &b = rec.boxes[i];
        ASSERT_LT(b.x1, b.x2) << what;
        ASSERT_LT(b.y1, b.y2) << what;
        if (i == 0)
            ext = b;
        ext.x1 = std::min(ext.x1, b.x1);
        ext.y1 = std::min(ext.y1, b.y1);
        ext.x2 = std::max(ext.x2, b.x2);
        ext.y2 = std::max(ext.y2, b.y2);
        if (i > 0) {
            const box &p = rec.boxes[i - 1];
            if (p.y1 == b.y1) {
                ASSERT_EQ(p.y2, b.y2) << what << ": a band shares y1 and y2";
                ASSERT_LT(p.x2, b.x1) << what << ": boxes of a band neither overlap nor touch";
            } else {
                ASSERT_LE(p.y2, b.y1) << what << ": bands sorted and disjoint";
            }
        }
    }
    if (rec.count) {
        EXPECT_EQ(rec.extents, ext) << what;
    } else {  // an empty region keeps degenerate extents (translation moves them)
        EXPECT_TRUE(rec.extents.x1 == rec.extents.x2 && rec.extents.y1 == rec.extents.y2) << what;
    }
    ASSERT_LE(rec.count, rec.capacity);
    // Adjacent bands with the same x intervals are merged.
    int64_t start = 0;
    std::vector<std::pair<int64_t, std::vector<std::pair<int64_t, int64_t>>>> bands;  // y1.. -> intervals
    std::vector<std::pair<int64_t, int64_t>> ys;
    while (start < rec.count) {
        int64_t end = start;
        std::vector<std::pair<int64_t, int64_t>> iv;
        while (end < rec.count && rec.boxes[end].y1 == rec.boxes[start].y1) {
            iv.push_back({rec.boxes[end].x1, rec.boxes[end].x2});
            ++end;
        }
        bands.push_back({rec.boxes[start].y1, iv});
        ys.push_back({rec.boxes[start].y1, rec.boxes[start].y2});
        start = end;
    }
    for (size_t i = 1; i < bands.size(); ++i)
        if (ys[i - 1].second == ys[i].first) {
            ASSERT_NE(bands[i - 1].second, bands[i].second) << what << ": unmerged bands";
        }
}

Rect random_rect(std::mt19937 &rng)
{
    const int x = int(rng() % N), y = int(rng() % N);
    return Rect{x, y, int(1 + rng() % 12), int(1 + rng() % 12)};
}

Region random_region(std::mt19937 &rng, pixels &model)
{
    Region r;
    const int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) {
        const Rect rc = random_rect(rng);
        r.add_rect(rc);
        const pixels add = model_rect(rc);
        model.insert(add.begin(), add.end());
    }
    return r;
}

} // namespace

TEST(RegionTest, OperationsMatchAPixelSetModel)
{
    std::mt19937 rng(20261216);
    for (int round = 0; round < 400; ++round) {
        pixels ma, mb;
        Region a = random_region(rng, ma);
        Region b = random_region(rng, mb);
        ASSERT_EQ(model_of(a), ma);
        check_invariants(a, "add_rect");

        pixels mu = ma, mi, ms;
        mu.insert(mb.begin(), mb.end());
        for (const auto &p : ma) {
            if (mb.count(p))
                mi.insert(p);
            else
                ms.insert(p);
        }
        const Region u = a | b, i = a & b, s = a - b;
        EXPECT_EQ(model_of(u), mu);
        EXPECT_EQ(model_of(i), mi);
        EXPECT_EQ(model_of(s), ms);
        check_invariants(u, "union");
        check_invariants(i, "intersect");
        check_invariants(s, "subtract");
        // The same pixels give the same boxes: equals is exact.
        EXPECT_TRUE((b | a).equals(u));
        EXPECT_TRUE(((a - b) | (a & b)).equals(a));

        // Output into one of the inputs.
        Region in_place = a;
        in_place.subtract(b);
        EXPECT_TRUE(in_place.equals(s));
        in_place = a;
        in_place.union_with(in_place);
        EXPECT_TRUE(in_place.equals(a));

        Region t = a;
        const int dx = int(rng() % 21) - 10, dy = int(rng() % 21) - 10;
        t.translate(dx, dy);
        pixels mt;
        for (const auto &p : ma)
            mt.insert({p.first + dx, p.second + dy});
        EXPECT_EQ(model_of(t), mt);
        check_invariants(t, "translate");

        const Rect probe = random_rect(rng);
        const pixels mp = model_rect(probe);
        size_t inside = 0;
        for (const auto &p : mp)
            inside += ma.count(p);
        const int expect = inside == 0 ? 0 : (inside == mp.size() ? 1 : 2);
        EXPECT_EQ(rect_in_region(&a.rec(), probe.x, probe.y, probe.width, probe.height), expect);
        EXPECT_EQ(a.overlaps(probe), expect != 0);

        // Every order lists the same boxes once.
        for (bool ltr : {true, false}) {
            for (bool td : {true, false}) {
                std::vector<Rect> rects;
                EXPECT_EQ(a.get_rects(rects, ltr, td, 0), a.non_empty());
                pixels seen;
                for (const Rect &rc : rects) {
                    const pixels add = model_rect(rc);
                    seen.insert(add.begin(), add.end());
                }
                EXPECT_EQ(seen, ma);
                EXPECT_EQ(int64_t(rects.size()), a.num_rects());
                for (size_t k = 1; k < rects.size(); ++k) {
                    const Rect &p = rects[k - 1], &c = rects[k];
                    if (p.y == c.y)
                        EXPECT_EQ(ltr, p.x < c.x);
                    else
                        EXPECT_EQ(td, p.y < c.y);
                }
            }
        }
    }
}

// Tall regions of many boxes against small ones: most bands lie wholly above
// or below the other operand, and the bands swept must join them exactly.
// Rectangles added all at once give the boxes of adding them one by one.
TEST(RegionTest, OperationsOnPartOfTheBandsAndAllAtOnceMatchThePixelModel)
{
    std::mt19937 rng(20261217);
    auto tall_rect = [&](int height) {
        return Rect{int(rng() % N), int(rng() % (4 * N)), int(1 + rng() % 12), int(1 + rng() % height)};
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<Rect> many, few;
        pixels ma, mb;
        const int n = 1 + int(rng() % 24), m = 1 + int(rng() % 3);
        for (int i = 0; i < n; ++i)
            many.push_back(tall_rect(8));
        for (int i = 0; i < m; ++i)
            few.push_back(tall_rect(round % 3 == 0 ? 1 : 6));
        Region a, b, bulk;
        for (const Rect &r : many) {
            a.add_rect(r);
            const pixels add = model_rect(r);
            ma.insert(add.begin(), add.end());
        }
        for (const Rect &r : few) {
            b.add_rect(r);
            const pixels add = model_rect(r);
            mb.insert(add.begin(), add.end());
        }
        bulk.add_rects(many.data(), many.size());
        ASSERT_EQ(model_of(bulk), ma);
        check_invariants(bulk, "add_rects");
        EXPECT_TRUE(std::memcmp(bulk.rec().boxes, a.rec().boxes, size_t(a.num_rects()) * sizeof(box)) == 0 &&
                    bulk.num_rects() == a.num_rects());
        // Added to a region already holding boxes, at once and in a batch.
        Region more = b;
        more.add_rects(many.data(), many.size());
        batched_region batched;
        batched.add(b);
        for (const Rect &r : many)
            batched.add_rect(r);
        EXPECT_TRUE(batched.equals(a | b));
        EXPECT_TRUE(more.equals(a | b));

        pixels mu = ma, mi, ms;
        mu.insert(mb.begin(), mb.end());
        for (const auto &p : ma)
            (mb.count(p) ? mi : ms).insert(p);
        struct op_case {
            const char *what;
            void (Region::*apply)(const Region &);
            const pixels &expect;
        };
        const op_case ops[] = {{"union", &Region::union_with, mu},
                               {"subtract", &Region::subtract, ms},
                               {"intersect", &Region::intersect, mi}};
        for (const op_case &op : ops) {
            Region in_place = a;
            (in_place.*op.apply)(b);
            EXPECT_EQ(model_of(in_place), op.expect) << op.what;
            check_invariants(in_place, op.what);
            // Into a third record.
            region_rec *out = region_create();
            if (op.apply == &Region::union_with)
                region_union(&a.rec(), &b.rec(), out);
            else if (op.apply == &Region::subtract)
                region_subtract(&a.rec(), &b.rec(), out);
            else
                region_intersect(&a.rec(), &b.rec(), out);
            EXPECT_EQ(region_equal(out, &in_place.rec()), 1) << op.what;
            region_destroy(out);
        }
    }
}

TEST(RegionTest, EdgeCases)
{
    // Side by side, same rows: one box. One above the other, same columns: one box.
    Region side(Rect{0, 0, 10, 10});
    side.add_rect(Rect{10, 0, 5, 10});
    EXPECT_EQ(side.num_rects(), 1);
    EXPECT_EQ(side.bounding_rect(), (Rect{0, 0, 15, 10}));
    Region stacked(Rect{0, 0, 10, 10});
    stacked.add_rect(Rect{0, 10, 10, 4});
    EXPECT_EQ(stacked.num_rects(), 1);

    // Subtracting a region from itself: empty with zero extents.
    Region self = stacked;
    self.subtract(stacked);
    EXPECT_TRUE(self.empty());
    EXPECT_EQ(self.rec().extents, box{});

    // Right to left within bands, bands top to bottom.
    Region two(Rect{0, 0, 5, 5});
    two.add_rect(Rect{10, 0, 5, 5});
    two.add_rect(Rect{0, 20, 5, 5});
    std::vector<Rect> rects;
    two.get_rects(rects, false, true, 0);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0], (Rect{10, 0, 5, 5}));
    EXPECT_EQ(rects[1], (Rect{0, 0, 5, 5}));
    EXPECT_EQ(rects[2], (Rect{0, 20, 5, 5}));
    // A maximum area splits a box into strips.
    Region tall(Rect{0, 0, 10, 25});
    tall.get_rects(rects, true, true, 100);
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[2], (Rect{0, 20, 10, 5}));

    // Touching the right edge is no overlap (half-open boxes).
    EXPECT_FALSE(Region(Rect{0, 0, 10, 10}).overlaps(Rect{10, 0, 5, 5}));
    EXPECT_TRUE(Region(Rect{0, 0, 10, 10}).overlaps(Rect{9, 0, 5, 5}));

    // Width -1 adds nothing; width 0 adds a zero-area box that get_rects refuses.
    Region r(Rect{0, 0, 4, 4});
    r.add_rect(Rect{20, 20, -1, 5});
    EXPECT_EQ(r.num_rects(), 1);
    Region zero;
    zero.add_rect(Rect{3, 3, 0, 5});
    EXPECT_EQ(zero.num_rects(), 1);
    try {
        zero.get_rects(rects);
        FAIL();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "div by zero");
    }

    // An empty region translated moves its extents and still equals any empty one.
    Region empty;
    empty.translate(7, 9);
    EXPECT_EQ(empty.rec().extents, (box{7, 9, 7, 9}));
    EXPECT_TRUE(empty.equals(Region()));
    EXPECT_FALSE(empty.non_empty());

    // A region filled and cleared keeps its array.
    Region grow;
    for (int i = 0; i < 50; ++i)
        grow.add_rect(Rect{i * 3, i * 3, 2, 2});
    const int64_t cap = grow.capacity();
    EXPECT_GE(cap, 50);
    grow.clear();
    EXPECT_EQ(grow.capacity(), cap);
}


// Regions of up to a few boxes keep them inside the record; swapping,
// moving and copying between such regions and larger ones keeps every
// region's pixels, and a region that grows and shrinks again stays intact.
TEST(RegionTest, SmallAndLargeRegionsSwapMoveAndCopyWhole)
{
    // Regions of different sizes share no box.
    auto region_of = [](int boxes) {
        Region r;
        for (int i = 0; i < boxes; ++i)
            r.add_rect(Rect{i * 10 + boxes, i * 7, 4 + i % 3, 3});
        return r;
    };
    const int sizes[] = {0, 1, 4, 5, 40};
    for (int a : sizes)
        for (int b : sizes) {
            SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
            const Region want_a = region_of(a), want_b = region_of(b);
            Region x = region_of(a), y = region_of(b);
            x.swap(y);
            ASSERT_TRUE(x.equals(want_b));
            ASSERT_TRUE(y.equals(want_a));
            check_invariants(x, "swapped");
            Region moved(std::move(x));
            ASSERT_TRUE(moved.equals(want_b));
            y = std::move(moved);
            ASSERT_TRUE(y.equals(want_b));
            Region copy = y;
            copy.add_rect(Rect{500, 500, 1, 1});
            ASSERT_TRUE(y.equals(want_b));
            ASSERT_EQ(model_of(copy).size(), model_of(want_b).size() + 1);
        }
    // Grown onto the heap, cut back to one box, grown again.
    Region r = region_of(40);
    const Region keep(Rect{0, 0, 42, 3});
    r.intersect(keep);
    ASSERT_TRUE(r.equals(Region(Rect{40, 0, 2, 3})));
    r.union_with(region_of(40));
    ASSERT_TRUE(r.equals(region_of(40)));
    check_invariants(r, "grown again");
}
