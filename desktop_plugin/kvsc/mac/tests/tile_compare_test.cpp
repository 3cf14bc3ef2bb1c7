/*
 * Runs changed_tiles on small pictures that differ in chosen pixels and checks both results: the
 * rectangles it lists and the previous frame it writes to. Each table row gets fresh pictures,
 * since a call alters the previous one, and passes both buffers from the corner of the compared
 * area.
 */
#include "../tile_compare.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace kvsc::mac {
namespace {

// A 40 x 20 picture of 4-byte pixels, the previous one all 0x11.
struct pictures {
    // Neither side is a multiple of the tile side 16, so the last tile, from (32, 16), is only 8 x
    // 4.
    static constexpr int32_t w = 40, h = 20;
    std::vector<uint32_t> previous = std::vector<uint32_t>(size_t(w) * h, 0x11);
    // Must stay declared after previous, which it copies: members are initialised in declaration
    // order.
    std::vector<uint32_t> now = previous;
    void set(int32_t x, int32_t y, uint32_t v) { now[size_t(y) * w + x] = v; }
};

struct tile_case {
    const char *name;
    std::vector<std::array<int32_t, 2>> changed_pixels;
    Rect area;  // compared part of the picture
    // In the picture's coordinates, in the order the call lists them.
    std::vector<Rect> expected;
};

TEST(ChangedTiles, ReportsTheDifferingPixelsOfEachTileAndBringsThePreviousFrameUpToDate)
{
    // Both end pixels count: changes at (2, 3) and (9, 12) give width 9 - 2 + 1 = 8 and height 12
    // - 3 + 1 = 10.
    const std::vector<tile_case> cases = {
        {"same pixels", {}, {0, 0, 40, 20}, {}},
        {"one pixel", {{17, 5}}, {0, 0, 40, 20}, {{17, 5, 1, 1}}},
        {"shrunk to rows and columns within a tile", {{18, 2}, {21, 6}}, {0, 0, 40, 20}, {{18, 2, 4, 5}}},
        {"one rectangle a tile", {{15, 0}, {16, 0}}, {0, 0, 40, 20}, {{15, 0, 1, 1}, {16, 0, 1, 1}}},
        {"two pixels of one tile", {{2, 3}, {9, 12}}, {0, 0, 40, 20}, {{2, 3, 8, 10}}},
        {"a partial tile at the edges", {{39, 19}}, {0, 0, 40, 20}, {{39, 19, 1, 1}}},
        {"tiles counted from the area's corner, in its coordinates", {{20, 10}, {36, 10}}, {20, 10, 20, 10},
         {{20, 10, 1, 1}, {36, 10, 1, 1}}},
        {"a change outside the area is not looked at", {{5, 5}}, {20, 10, 20, 10}, {}},
    };
    for (const tile_case &c : cases) {
        pictures p;
        for (const auto &xy : c.changed_pixels)
            p.set(xy[0], xy[1], 0x22);
        const int32_t stride = pictures::w * 4;
        // Counted in pixels, unlike the stride in bytes: a corner at (20, 10) gives 10 * 40 + 20 =
        // 420.
        const size_t offset = size_t(c.area.y) * pictures::w + c.area.x;
        std::vector<Rect> out;
        changed_tiles(reinterpret_cast<const uint8_t *>(p.now.data() + offset), stride,
                      reinterpret_cast<uint8_t *>(p.previous.data() + offset), stride, c.area, 16, out);
        // Ends the test on a mismatch, as the loop indexes expected by the size of out.
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].x, c.expected[i].x) << c.name;
            EXPECT_EQ(out[i].y, c.expected[i].y) << c.name;
            EXPECT_EQ(out[i].width, c.expected[i].width) << c.name;
            EXPECT_EQ(out[i].height, c.expected[i].height) << c.name;
        }
        // Inside the area the previous frame now holds the new pixels.
        for (int32_t y = c.area.y; y < c.area.y + c.area.height; ++y)
            for (int32_t x = c.area.x; x < c.area.x + c.area.width; ++x)
                ASSERT_EQ(p.previous[size_t(y) * pictures::w + x], p.now[size_t(y) * pictures::w + x]) << c.name;
    }
}

} // namespace
} // namespace kvsc::mac
