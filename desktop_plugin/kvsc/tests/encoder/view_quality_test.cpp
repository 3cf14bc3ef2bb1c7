/*
 * Pins down the table of view quality presets: which are offered to the user, in what order, and
 * which encoding settings and pixel format each tested id stands for. The offered list is shorter
 * than the table, yet find_view_quality searches by id and format() turns the preset found into a
 * pixel_format.
 */
#include <kvsc/view_quality.h>

#include <gtest/gtest.h>

using namespace kvsc;

TEST(ViewQualityTest, ListOffersFifteenInTableOrder)
{
    const auto list = view_quality_presets_list();
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list.front().at("id"), "best_quality");
    EXPECT_EQ(list.front().at("text"), "Best Quality");
    EXPECT_EQ(list.back().at("id"), "KVSC_16_lowest_lossy");
    EXPECT_EQ(list[2].at("text"), "Full Color (32-bit Color, ZRLE)");
    int count = 0;
    // The table ends at an entry whose id is null. It holds 17 presets against 15 in the list, so
    // two are not offered.
    for (const view_quality_preset *p = view_quality_presets(); p->id; ++p)
        ++count;
    EXPECT_EQ(count, 17);
}

TEST(ViewQualityTest, LookupFindsHiddenPresetsAndFormats)
{
    const struct {
        const char *id;
        uint32_t encoding, bpp, depth;
        bool true_colour;
        uint32_t red_max, red_shift, green_max, green_shift, blue_max, blue_shift, jpeg, dual;
    } cases[] = {
        {"best_quality_ZRLE", 16, 16, 16, true, 31, 11, 63, 5, 31, 0, 0, 0},
        {"best_quality_KVSC", 19, 16, 16, true, 31, 11, 63, 5, 31, 0, 1, 0},
        {"high_speed", 16, 8, 8, false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"ZRLE_6", 16, 8, 6, true, 3, 4, 3, 2, 3, 0, 0, 0},
        {"ZRLE_3", 16, 8, 6, true, 1, 2, 1, 1, 1, 0, 0, 0},
        {"KVSC_24_lowest_lossy", 19, 32, 24, true, 255, 16, 255, 8, 255, 0, 2, 1},
    };
    for (const auto &c : cases) {
        const view_quality_preset *p = find_view_quality(c.id);
        // Stops the test on a missing id, since the checks below dereference p.
        ASSERT_NE(p, nullptr) << c.id;
        EXPECT_EQ(p->encoding, c.encoding);
        EXPECT_EQ(p->jpeg_level, c.jpeg);
        EXPECT_EQ(p->dual, c.dual);
        const pixel_format f = p->format();
        EXPECT_EQ(f.bits_per_pixel, c.bpp) << c.id;
        EXPECT_EQ(f.depth, c.depth);
        EXPECT_EQ(f.true_colour, c.true_colour);
        EXPECT_EQ(f.red_max, c.red_max);
        EXPECT_EQ(f.red_shift, c.red_shift);
        EXPECT_EQ(f.green_max, c.green_max);
        EXPECT_EQ(f.green_shift, c.green_shift);
        EXPECT_EQ(f.blue_max, c.blue_max);
        EXPECT_EQ(f.blue_shift, c.blue_shift);
    }
    // An id must match in full; the beginning of best_quality is not enough.
    EXPECT_EQ(find_view_quality("best"), nullptr);
    EXPECT_EQ(find_view_quality(""), nullptr);
}
