#include <kvsc/mouse_tracker.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace kvsc;

TEST(ActivityTrackerTest, FastMovesCountSlowDragsDoNot)
{
    const struct {
        const char *name;
        int32_t dx;
        uint32_t dt;
        bool active;
    } cases[] = {{"60 px in 100 ms", 60, 100, true},
                 {"50 px in 100 ms", 50, 100, false},
                 {"60 px in 250 ms", 60, 250, true},
                 {"60 px 251 ms apart", 60, 251, false}};
    for (const auto &c : cases) {
        activity_tracker t;
        t.add_mouse(0, 0, 1000);
        t.add_mouse(c.dx, 0, 1000 + c.dt);
        EXPECT_EQ(t.last_activity() == 1000 + c.dt, c.active) << c.name;
    }
    activity_tracker slow;
    for (int i = 0; i < 20; ++i)
        slow.add_mouse(i * 10, 0, 5000 + uint32_t(i) * 300);
    EXPECT_EQ(slow.last_activity(), 0u);
    EXPECT_EQ(slow.samples(), 1u);
}

TEST(ActivityTrackerTest, ActivityLastsThreeSecondsAcrossWrapAround)
{
    activity_tracker t;
    const uint32_t start = 0xFFFFFF00u;  // the 32-bit clock wraps during the run
    t.add_mouse(0, 0, start);
    t.add_mouse(0, 80, start + 50);
    const uint32_t at = start + 50;
    EXPECT_TRUE(t.recently_active(at + 2999));
    EXPECT_FALSE(t.recently_active(at + 3000));
    // The diagonal counts: 36 and 36 give 2592 >= 2501.
    activity_tracker d;
    d.add_mouse(0, 0, 10);
    d.add_mouse(36, 36, 20);
    EXPECT_EQ(d.last_activity(), 20u);
}

namespace {

cursor_shape picture(int32_t w, int32_t h, int32_t hx, int32_t hy)
{
    cursor_shape c;
    c.width = w;
    c.height = h;
    c.hotspot_x = hx;
    c.hotspot_y = hy;
    c.pixels.resize(uint64_t(w) * uint64_t(h) * 4);
    std::memset(c.pixels.data(), 0, c.pixels.size());
    return c;
}

void paint(cursor_shape &c, int32_t x, int32_t y, uint8_t alpha)
{
    uint8_t *p = c.pixels.data() + (int64_t(y) * c.width + x) * 4;
    p[0] = 200;
    p[1] = 100;
    p[2] = 50;
    p[3] = alpha;
}

} // namespace

TEST(NormaliseCursorTest, CropsMasksAndPremultiplies)
{
    cursor_shape c = picture(32, 32, 1, 5);
    for (int y = 4; y <= 20; ++y)
        for (int x = 0; x <= 11; ++x)
            paint(c, x, y, 255);
    paint(c, 20, 20, 50);  // below 51: transparent
    normalise_cursor(c, false);
    EXPECT_FALSE(c.empty);
    EXPECT_EQ(c.width, 12);
    EXPECT_EQ(c.height, 17);
    EXPECT_EQ(c.hotspot_x, 1);
    EXPECT_EQ(c.hotspot_y, 1);
    ASSERT_EQ(c.mask.size(), 2u * 17u);
    EXPECT_EQ(c.mask.data()[0], 0xFF);
    EXPECT_EQ(c.mask.data()[1], 0xF0);

    // A hotspot outside the visible pixels stays inside the crop.
    cursor_shape h = picture(16, 16, 12, 12);
    paint(h, 2, 2, 255);
    normalise_cursor(h, false);
    EXPECT_EQ(h.width, 11);
    EXPECT_EQ(h.height, 11);
    EXPECT_EQ(h.hotspot_x, 10);
    EXPECT_EQ(h.hotspot_y, 10);

    // Nine pixels wide: two mask bytes a row; premultiplied colours, alpha 255.
    cursor_shape n = picture(9, 2, 0, 0);
    for (int x = 0; x < 9; ++x)
        paint(n, x, 0, 128);
    paint(n, 0, 1, 255);
    normalise_cursor(n, true);
    ASSERT_EQ(n.mask.size(), 4u);
    EXPECT_EQ(n.mask.data()[0], 0xFF);
    EXPECT_EQ(n.mask.data()[1], 0x80);
    EXPECT_EQ(n.mask.data()[2], 0x80);
    EXPECT_EQ(n.pixels.data()[0], (200 * 128) >> 8);
    EXPECT_EQ(n.pixels.data()[3], 255);
}

TEST(NormaliseCursorTest, InvisibleCursorBecomesTheBuiltInArrow)
{
    // The picture's visible pixels, row by row.
    static const char *const rows[19] = {
        "##..........", "###.........", "####........", "#####.......", "######......", "#######.....",
        "########....", "#########...", "##########..", "###########.", "############", "############",
        "############", "#########...", "#########...", "####.#####..", "###..#####..", "......####..",
        ".......##...",
    };
    cursor_shape c = picture(20, 20, 7, 7);
    paint(c, 3, 3, 50);
    normalise_cursor(c, false);
    EXPECT_TRUE(c.empty);
    EXPECT_EQ(c.width, 12);
    EXPECT_EQ(c.height, 19);
    EXPECT_EQ(c.hotspot_x, 0);
    EXPECT_EQ(c.hotspot_y, 0);
    ASSERT_EQ(c.pixels.size(), 912u);
    int outline = 0, inside = 0;
    for (int y = 0; y < 19; ++y) {
        for (int x = 0; x < 12; ++x) {
            const uint8_t *p = c.pixels.data() + (y * 12 + x) * 4;
            const bool visible = rows[y][x] == '#';
            EXPECT_EQ(p[3], visible ? 255 : 0) << x << "," << y;
            EXPECT_EQ(bool(c.mask.data()[y * 2 + x / 8] & (0x80 >> (x % 8))), visible) << x << "," << y;
            if (visible) {
                EXPECT_TRUE(p[0] < 0x40 || (p[0] >= 0xAA && p[0] <= 0xFE)) << int(p[0]);
                (p[0] < 0x40 ? outline : inside)++;
            }
        }
    }
    EXPECT_GT(outline, 0);
    EXPECT_GT(inside, 0);
}
