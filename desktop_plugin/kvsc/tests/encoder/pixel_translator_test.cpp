/*
 * Checks how pixel_translator turns pixels of one format into another, and how widen_pixel and
 * widen_cpixel turn wire bytes into 32-bit colours. In the translator tests set_formats picks a
 * routine, current() reports it, and translate_rect then converts with it. Expected values are
 * written as a little-endian host reads them, so big-endian results look byte-swapped.
 * Colour-mapped output also leaves a map to be collected through take_pending_colour_map.
 */
#include <kvsc/pixel_translator.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace kvsc;

namespace {

pixel_format fmt(uint32_t bpp, uint32_t depth, bool big, bool tc, uint32_t rm, uint32_t gm, uint32_t bm, uint32_t rs,
                 uint32_t gs, uint32_t bs)
{
    pixel_format f;
    f.bits_per_pixel = bpp;
    f.depth = depth;
    f.big_endian = big;
    f.true_colour = tc;
    f.red_max = rm;
    f.green_max = gm;
    f.blue_max = bm;
    f.red_shift = rs;
    f.green_shift = gs;
    f.blue_shift = bs;
    // Comes after the fields are filled in, so whatever it works out is based on their final
    // values.
    f.derive();
    return f;
}

const pixel_format rgb888 = fmt(32, 24, false, true, 255, 255, 255, 16, 8, 0);
const pixel_format rgb565 = fmt(16, 16, false, true, 31, 63, 31, 11, 5, 0);
const pixel_format rgb565_be = fmt(16, 16, true, true, 31, 63, 31, 11, 5, 0);
// Red sits in bits 0 to 2, green in 3 to 5 and blue in 6 to 7, so blue has just four levels.
const pixel_format bgr233 = fmt(8, 8, false, true, 7, 7, 3, 0, 3, 6);
// Pixels are indexes into a colour map, so the maxima and shifts carry nothing and stay 0.
const pixel_format cmap8 = fmt(8, 8, false, false, 0, 0, 0, 0, 0, 0);
const pixel_format rgb888_be = fmt(32, 24, true, true, 255, 255, 255, 16, 8, 0);

// Turns a thrown mirn::exception into its text so a table of cases can compare it. Other exception
// types pass through and fail the test.
std::string error_of(const std::function<void()> &f)
{
    try {
        f();
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "";
}

} // namespace

TEST(PixelTranslatorTest, FormatPairsChooseTheirRoutineAndConvert)
{
    const uint32_t frame[4] = {0x000000, 0xFFFFFF, 0x050505, 0x80FF10};
    struct expect_case {
        const char *name;
        pixel_format in, out;
        pixel_translator::routine routine;
        std::vector<uint32_t> out_values;
    };
    // Trace of 0x80FF10: the fast routine shifts, 0x80 >> 3 = 16, 0xFF >> 2 = 63, 0x10 >> 3 = 2,
    // giving 0x87E2; the big-endian output holds the same value with its bytes swapped, 0xE287.
    // For 8 bits the components round to 4, 7 and 0, so 4 | 7 << 3 = 0x3C. In the cube they round
    // to 3, 5 and 0 of 5 steps, giving index 138.
    const expect_case cases[] = {
        {"copy", rgb888, rgb888, pixel_translator::routine::copy, {0, 0xFFFFFF, 0x050505, 0x80FF10}},
        {"rgb565 fast", rgb888, rgb565, pixel_translator::routine::rgb565, {0, 0xFFFF, 0x0020, 0x87E2}},
        {"rgb565 through tables (big-endian out)", rgb888, rgb565_be, pixel_translator::routine::rgb,
         {0, 0xFFFF, 0x2108, 0xE287}},
        {"rgb to 8-bit true colour", rgb888, bgr233, pixel_translator::routine::rgb, {0, 0xFF, 0, 0x3C}},
        {"cube", rgb888, cmap8, pixel_translator::routine::rgb_cube, {0, 215, 0, 36 * 3 + 6 * 5 + 0}},
        {"big-endian 32-bit out", rgb888, rgb888_be, pixel_translator::routine::rgb,
         {0, 0xFFFFFF00, 0x05050500, 0x10FF8000}},
    };
    for (const auto &c : cases) {
        pixel_translator t;
        t.set_formats(c.in, nullptr, c.out);
        EXPECT_EQ(t.current(), c.routine) << c.name;
        const uint32_t ob = c.out.bits_per_pixel / 8;
        // The filler makes a byte that translate_rect failed to write show up as a wrong value.
        std::vector<uint8_t> out(4 * ob, 0xCC);
        t.translate_rect(frame, 16, 0, 0, 4, 1, out.data(), 4 * ob);
        for (size_t i = 0; i < 4; ++i) {
            // Cleared first because memcpy fills just the low 1, 2 or 4 bytes on a little-endian
            // host.
            uint32_t v = 0;
            std::memcpy(&v, out.data() + i * ob, ob);
            EXPECT_EQ(v, c.out_values[i]) << c.name << " pixel " << i;
        }
    }
    // The cube's pending colour map: 216 entries from 0.
    pixel_translator cube;
    cube.set_formats(rgb888, nullptr, cmap8);
    auto map = cube.take_pending_colour_map();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->first, 0u);
    EXPECT_EQ(map->count, 216u);
    EXPECT_EQ(map->entries[215][0], 65535);
    // Blue varies fastest, so entry 1 is one blue step of five: 65535 / 5 = 13107.
    EXPECT_EQ(map->entries[1][2], 13107);
    // Taking the map hands it over once; a second call finds nothing until another is pending.
    EXPECT_FALSE(cube.take_pending_colour_map());
}

TEST(PixelTranslatorTest, FastRgb565TruncatesWhereTablesRound)
{
    pixel_translator fast;
    fast.set_formats(rgb888, nullptr, rgb565);
    pixel_translator via_rgb;
    pixel_format rgb565_other = rgb565;
    rgb565_other.depth = 15;  // not RGB565 by the strict check: the RGB tables
    via_rgb.set_formats(rgb888, nullptr, rgb565_other);
    ASSERT_EQ(via_rgb.current(), pixel_translator::routine::rgb);
    const uint32_t five = 0x000005;
    uint16_t a = 0, b = 0;
    fast.translate_rect(&five, 4, 0, 0, 1, 1, &a, 2);
    via_rgb.translate_rect(&five, 4, 0, 0, 1, 1, &b, 2);
    // Truncation gives 5 >> 3 = 0, while the tables round 5 * 31 / 255 = 0.6 up to 1.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // Random pixels: both paths within one step of each component.
    uint32_t px[256];
    // A fixed pattern, so a failure repeats. From i = 37 on the values exceed 24 bits, which also
    // feeds both paths a nonzero unused top byte.
    for (uint32_t i = 0; i < 256; ++i)
        px[i] = i * 0x010101u * 7 + i;
    uint16_t fo[256], to[256];
    fast.translate_rect(px, 1024, 0, 0, 256, 1, fo, 512);
    via_rgb.translate_rect(px, 1024, 0, 0, 256, 1, to, 512);
    for (int i = 0; i < 256; ++i) {
        // The shift by 11 isolates red, the mask 31 below isolates blue.
        EXPECT_LE(std::abs(int(fo[i] >> 11) - int(to[i] >> 11)), 1);
        EXPECT_LE(std::abs(int(fo[i] & 31) - int(to[i] & 31)), 1);
    }
}

TEST(PixelTranslatorTest, SimpleTablesAndColourMaps)
{
    // 16-bit input: one table of 65536 entries.
    pixel_translator t;
    t.set_formats(rgb565, nullptr, rgb888);
    EXPECT_EQ(t.current(), pixel_translator::routine::simple);
    const uint16_t in[2] = {0xFFFF, 0x0841};
    uint32_t out[2];
    t.translate_rect(in, 4, 0, 0, 2, 1, out, 8);
    EXPECT_EQ(out[0], 0xFFFFFFu);
    // 0x0841 holds red 1, green 2 and blue 1; 1 * 255 / 31 and 2 * 255 / 63 both round to 8.
    EXPECT_EQ(out[1], (uint32_t(8) << 16) | (8 << 8) | 8);
    // Colour-mapped input through its map; colour-mapped to colour-mapped: copy and the map goes on.
    ColorCube map(6, 6, 6);
    pixel_translator m;
    m.set_formats(cmap8, &map, rgb888);
    const uint8_t idx[2] = {215, 0};
    m.translate_rect(idx, 2, 0, 0, 2, 1, out, 8);
    EXPECT_EQ(out[0], 0xFFFFFFu);
    EXPECT_EQ(out[1], 0u);
    pixel_translator cc;
    cc.set_formats(cmap8, &map, cmap8);
    EXPECT_EQ(cc.current(), pixel_translator::routine::copy);
    auto pending = cc.take_pending_colour_map();
    ASSERT_TRUE(pending);
    // The caller's map is passed on for the full 8-bit index range, not just the 216 colours of
    // the cube.
    EXPECT_EQ(pending->count, 256u);
    // 8-bit input passes whatever its byte-order flag says.
    pixel_format in8 = bgr233;
    // A one-byte pixel has no byte order, so the native-endian rule that rejects wider input does
    // not apply.
    in8.big_endian = true;
    pixel_translator e8;
    EXPECT_EQ(error_of([&] { e8.set_formats(in8, nullptr, rgb888); }), "");
}

TEST(PixelTranslatorTest, Failures)
{
    pixel_format bpp24 = rgb888;
    bpp24.bits_per_pixel = 24;
    pixel_format cmap16 = cmap8;
    cmap16.bits_per_pixel = 16;
    pixel_format cmap16_in = cmap16;
    const struct {
        pixel_format in, out;
        const char *error;
    } cases[] = {
        {bpp24, rgb888, "bpp in not 8, 16 or 32"},
        {rgb888, bpp24, "bpp out not 8, 16 or 32"},
        {rgb888, cmap16, "outPF has color map but not 8bpp"},
        {cmap16_in, rgb888, "inPF has colorMap but not 8bpp"},
        {cmap16_in, cmap8, "inPF has colorMap but not 8bpp"},
        {rgb888_be, rgb565, "inPF is not native endian"},
    };
    for (const auto &c : cases) {
        pixel_translator t;
        EXPECT_EQ(error_of([&] { t.set_formats(c.in, nullptr, c.out); }), c.error);
        // A refused pair leaves no routine selected, and translating in that state must throw
        // instead of writing output.
        EXPECT_EQ(t.current(), pixel_translator::routine::none);
        uint32_t px = 0, out = 0;
        EXPECT_THROW(t.translate_rect(&px, 4, 0, 0, 1, 1, &out, 4), mirn::exception);
    }
    // Equal big-endian formats need no table: copy.
    pixel_translator same;
    EXPECT_EQ(error_of([&] { same.set_formats(rgb888_be, nullptr, rgb888_be); }), "");
}

TEST(PixelWideningTest, ViewerRules)
{
    const uint8_t white565[2] = {0xFF, 0xFF};
    EXPECT_EQ(widen_pixel(rgb565, nullptr, white565), 0xFFFFFFFFu);
    const uint8_t p0841[2] = {0x41, 0x08};
    EXPECT_EQ(widen_pixel(rgb565, nullptr, p0841), 0xFF080808u);
    const uint8_t p0841_be[2] = {0x08, 0x41};
    EXPECT_EQ(widen_pixel(rgb565_be, nullptr, p0841_be), 0xFF080808u);
    // Two bits a component, red lowest: level v widens to v * 255 / 3, so 1 becomes 85.
    const pixel_format max3 = fmt(8, 8, false, true, 3, 3, 3, 0, 2, 4);
    const uint32_t expect[4] = {0, 85, 170, 255};
    for (uint8_t v = 0; v < 4; ++v)
        EXPECT_EQ(widen_pixel(max3, nullptr, &v) & 0xFF0000, expect[v] << 16);
    const uint8_t le[4] = {1, 2, 3, 4}, be[4] = {4, 3, 2, 1};
    // The fourth byte, 4, lies outside the three components; the result carries 0xFF there
    // instead.
    EXPECT_EQ(widen_pixel(rgb888, nullptr, le), 0xFF030201u);
    EXPECT_EQ(widen_pixel(rgb888_be, nullptr, be), 0xFF030201u);
    const uint8_t c3[3] = {1, 2, 3};
    EXPECT_EQ(widen_cpixel(rgb888, c3), 0xFF030201u);
    // The three bytes keep the format's byte order: big-endian puts red first, little-endian puts
    // blue first.
    EXPECT_EQ(widen_cpixel(rgb888_be, c3), 0xFF010203u);
    pending_colour_map map;
    // Entries count from first, so pixel 10 reads entries[0]. Each 16-bit component keeps its high
    // byte: 0xAB00 becomes 0xAB.
    map.first = 10;
    map.count = 1;
    map.entries[0][0] = 0xAB00;
    map.entries[0][1] = 0xCD00;
    map.entries[0][2] = 0xEF00;
    const uint8_t idx = 10;
    EXPECT_EQ(widen_pixel(cmap8, &map, &idx), 0xFFABCDEFu);
    // Raw batches never have 0 rows, however wide the rectangle.
    EXPECT_EQ(raw_batch_rows(16384), 1);
    // The values fit 16384 pixels a batch: 16384 / 64 = 256 rows, while 16384 / 20000 would round
    // down to 0 and is raised to 1.
    EXPECT_EQ(raw_batch_rows(20000), 1);
    EXPECT_EQ(raw_batch_rows(64), 256);
}
