#include "hex.h"

#include <kvsc/synthetic/synthetic_screen.h>
#include <kvsc/zrle.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <iterator>
#include <random>

using namespace kvsc;
using kvsc_test::hex;

namespace {

pixel_format client(uint32_t bpp, bool big = false)
{
    pixel_format f;
    if (bpp == 16) {
        f.bits_per_pixel = 16;
        f.depth = 16;
        f.red_max = 31;
        f.green_max = 63;
        f.blue_max = 31;
        f.red_shift = 11;
        f.green_shift = 5;
        f.blue_shift = 0;
    } else if (bpp == 8) {
        f.bits_per_pixel = 8;
        f.depth = 8;
        f.red_max = 7;
        f.green_max = 7;
        f.blue_max = 3;
        f.red_shift = 0;
        f.green_shift = 3;
        f.blue_shift = 6;
    }
    f.big_endian = big;
    f.derive();
    return f;
}

struct frame {
    int32_t w, h;
    std::vector<uint32_t> px;
    pixel_translator t;
    frame(int32_t width, int32_t height, const pixel_format &out) : w(width), h(height), px(size_t(w) * h)
    {
        t.set_formats(pixel_format{}, nullptr, out);
    }
    zrle_source source() const
    {
        zrle_source s;
        s.translator = &t;
        s.pixels = reinterpret_cast<const uint8_t *>(px.data());
        s.stride = int64_t(w) * 4;
        return s;
    }
};

std::string tiles_of(const frame &f, Rect r)
{
    std::string out;
    EXPECT_TRUE(zrle_encode_tiles(f.source(), r, out));
    return out;
}

// Decodes one rectangle written by zrle_write into a 32-bit picture.
std::vector<uint32_t> decode(const std::string &wire, const pixel_format &format, const Rect &rect,
                             mirn::refc_obj<stream_decompress> &d)
{
    std::vector<uint32_t> picture(size_t(rect.width) * rect.height, 0xDEADBEEF);
    zrle_sink sink;
    sink.fill = [&](const Rect &t, uint32_t c) {
        for (int32_t y = t.y; y < t.y + t.height; ++y)
            for (int32_t x = t.x; x < t.x + t.width; ++x)
                picture[size_t((y - rect.y) * rect.width + (x - rect.x))] = c;
    };
    sink.put = [&](const Rect &t, const uint32_t *p, int64_t stride) {
        for (int32_t y = 0; y < t.height; ++y)
            for (int32_t x = 0; x < t.width; ++x)
                picture[size_t((t.y + y - rect.y) * rect.width + (t.x + x - rect.x))] = p[y * (stride / 4) + x];
    };
    stream_in_mem in(wire.data(), wire.size());
    in.compact = 1;
    rect_header h;
    read_rect_header(in, h);
    zrle_decode(in, d, format, rect, sink);
    return picture;
}

std::string zrle_bytes(mirn::refc_obj<stream_compress> &c, const Rect &r, const std::string &tiles)
{
    stream_out_nb out;
    out.compact = 1;
    zrle_write(out, c, r, tiles);
    out.flush();
    return out.buffer().to_string();
}

// The reference: the frame reduced to the client format and widened back.
uint32_t reference(const frame &f, int32_t x, int32_t y)
{
    uint8_t bytes[4] = {};
    f.t.translate_rect(f.px.data(), int64_t(f.w) * 4, x, y, 1, 1, bytes, 4);
    return widen_pixel(f.t.out_format(), nullptr, bytes);
}

} // namespace

TEST(ZrleTest, CpixelRules)
{
    pixel_format depth32;
    depth32.depth = 32;
    pixel_format high = pixel_format{};
    high.red_shift = 24;
    high.green_shift = 16;
    high.blue_shift = 8;
    high.derive();
    pixel_format odd = pixel_format{};
    odd.red_shift = 25;
    odd.green_shift = 0;
    odd.derive();
    pixel_format bpp24 = pixel_format{};
    bpp24.bits_per_pixel = 24;
    uint32_t off = 9;
    const struct {
        pixel_format f;
        bool big;
        uint32_t size, offset;
    } cases[] = {{pixel_format{}, false, 3, 0}, {pixel_format{}, true, 3, 1}, {depth32, false, 3, 0},
                 {high, true, 3, 0},           {high, false, 3, 1},          {odd, false, 4, 0},
                 {client(16), false, 2, 0},    {client(8), false, 1, 0},     {bpp24, false, 0, 0}};
    for (const auto &c : cases) {
        pixel_format f = c.f;
        f.big_endian = c.big;
        EXPECT_EQ(cpixel_size(f, &off), c.size);
        EXPECT_EQ(off, c.offset);
    }
}

TEST(ZrleTest, TileBytesCostsAndTies)
{
    frame f(64, 64, pixel_format{});
    std::fill(f.px.begin(), f.px.end(), 0x112233u);
    EXPECT_EQ(hex(tiles_of(f, Rect{0, 0, 64, 64})), "01 33 22 11");

    for (int i = 0; i < 64 * 64; ++i)
        f.px[size_t(i)] = i < 32 * 64 ? 0xAAAAAAu : 0xBBBBBBu;
    const std::string ff8 = "ff ff ff ff ff ff ff ff 07";
    EXPECT_EQ(hex(tiles_of(f, Rect{0, 0, 64, 64})), "80 aa aa aa " + ff8 + " bb bb bb " + ff8);

    // Two colours alternating per pixel: packed palette, 1 bit an index.
    for (int i = 0; i < 64 * 64; ++i)
        f.px[size_t(i)] = (i % 2) ? 0x010101u : 0x020202u;
    const std::string packed = tiles_of(f, Rect{0, 0, 64, 64});
    EXPECT_EQ(packed.size(), 1u + 6 + 64 * 8);
    EXPECT_EQ(uint8_t(packed[0]), 2);
    EXPECT_EQ(uint8_t(packed[7]), 0x55);

    // More than 127 colours: raw or plain RLE; 17..127: never packed.
    std::mt19937 rng(1);
    for (auto &p : f.px)
        p = rng() & 0xFFFFFF;
    EXPECT_EQ(uint8_t(tiles_of(f, Rect{0, 0, 64, 64})[0]), 0);
    for (int i = 0; i < 64 * 64; ++i)
        f.px[size_t(i)] = uint32_t((i / 40) % 20) * 0x070707u;  // 20 colours in runs
    const uint8_t sub = uint8_t(tiles_of(f, Rect{0, 0, 64, 64})[0]);
    EXPECT_EQ(sub, 128 + 20);
}

TEST(ZrleTest, FirstRowCheckAndBudget)
{
    frame wide(21841, 1, pixel_format{});
    std::string out;
    Rect r{0, 0, 21841, 1};
    try {
        zrle_encode_tiles(wide.source(), r, out);
        FAIL();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "ZRLE: not enough space for first line?");
    }
    Rect ok{0, 0, 21840, 1};
    EXPECT_TRUE(zrle_encode_tiles(wide.source(), ok, out));

    // The stream already holds the limit: budget 1, the rectangle stops after
    // the first row of tiles and is shortened.
    frame f(128, 200, pixel_format{});
    std::mt19937 rng(2);
    for (auto &p : f.px)
        p = rng() & 0xFFFFFF;
    zrle_source s = f.source();
    s.byte_limit = 1000;
    s.already_written = 1000;
    Rect cut{0, 0, 128, 200};
    std::string tiles;
    EXPECT_TRUE(zrle_encode_tiles(s, cut, tiles));
    EXPECT_EQ(cut.height, 64);
    // The last row of tiles spending the budget: false, height unchanged.
    Rect last{0, 0, 128, 50};
    tiles.clear();
    EXPECT_FALSE(zrle_encode_tiles(s, last, tiles));
    EXPECT_EQ(last.height, 50);
}

TEST(ZrleTest, TryLeavesDeflateUntouchedWhenTooBig)
{
    frame f(64, 64, pixel_format{});
    std::mt19937 rng(3);
    for (auto &p : f.px)
        p = rng() & 0xFFFFFF;
    mirn::refc_obj<stream_compress> c;
    stream_out_nb out;
    EXPECT_FALSE(zrle_try(out, c, f.source(), Rect{0, 0, 64, 64}, 100));
    EXPECT_FALSE(c);  // never created, so never fed
    out.flush();
    EXPECT_EQ(out.written, 0u);
    EXPECT_TRUE(zrle_try(out, c, f.source(), Rect{0, 0, 64, 64}, 1 << 20));
    EXPECT_TRUE(c);
}

TEST(ZrleTest, RandomTilesRoundTripForEveryCpixelRule)
{
    const pixel_format be32 = [] {
        pixel_format f;
        f.big_endian = true;
        return f;
    }();
    pixel_format four = pixel_format{};  // 4-byte CPIXELs: components spread over all bytes
    four.red_shift = 24;
    four.green_shift = 8;
    four.blue_shift = 0;
    four.derive();
    for (const pixel_format &format : {pixel_format{}, be32, four, client(16), client(16, true), client(8)}) {
        std::mt19937 rng(format.bits_per_pixel * 7 + format.big_endian + format.red_shift);
        frame f(150, 90, format);
        for (size_t i = 0; i < f.px.size(); ++i) {
            const int mode = int((i / 400) % 4);
            f.px[i] = mode == 0 ? rng() & 0xFFFFFF : mode == 1 ? 0x10u * (rng() % 3) : mode == 2 ? 0xFFu * uint32_t((i / 9) % 12) : 0x445566u;
        }
        const Rect r{5, 3, 140, 80};
        mirn::refc_obj<stream_compress> c;
        mirn::refc_obj<stream_decompress> d;
        const std::string wire = zrle_bytes(c, r, tiles_of(f, r));
        const auto picture = decode(wire, format, r, d);
        for (int32_t y = 0; y < r.height; ++y)
            for (int32_t x = 0; x < r.width; ++x)
                ASSERT_EQ(picture[size_t(y * r.width + x)], reference(f, r.x + x, r.y + y))
                    << format.bits_per_pixel << " bpp at " << x << "," << y;
        // A second rectangle continues the same streams.
        const std::string again = zrle_bytes(c, Rect{0, 0, 10, 10}, tiles_of(f, Rect{0, 0, 10, 10}));
        EXPECT_EQ(decode(again, format, Rect{0, 0, 10, 10}, d)[0], reference(f, 0, 0));
    }
}

namespace {

// Hand-made tile bytes for one 4 x 2 tile at 8-bit pixels, deflated.
std::string wire_of(const std::string &tile_hex, mirn::refc_obj<stream_compress> &c)
{
    const std::string tiles = kvsc_test::unhex(tile_hex);
    return zrle_bytes(c, Rect{0, 0, 4, 2}, tiles);
}

} // namespace

TEST(ZrleTest, DecoderReadsEverySubencodingAndRejectsBadTiles)
{
    const pixel_format f8 = client(8);
    auto colour = [&](uint8_t v) { return widen_pixel(f8, nullptr, &v); };
    const struct {
        const char *name;
        const char *tile;
        std::vector<uint8_t> expect;  // the 8 pixels, or empty for a rejection
    } cases[] = {
        {"raw", "00 01 02 03 04 05 06 07 08", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"solid", "01 09", {9, 9, 9, 9, 9, 9, 9, 9}},
        {"solid with rle bit", "81 0a", {10, 10, 10, 10, 10, 10, 10, 10}},
        {"packed 2", "02 05 06 50 a0", {5, 6, 5, 6, 6, 5, 6, 5}},
        {"packed 3", "03 05 06 07 18 40", {5, 6, 7, 5, 6, 5, 5, 5}},
        {"packed 17 one byte an index", "11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 10 0f 0e 0d 00 01 02 83",
         {16, 15, 14, 13, 0, 1, 2, 3}},
        {"plain rle", "80 07 02 08 04", {7, 7, 7, 8, 8, 8, 8, 8}},
        {"palette rle", "82 03 04 00 00 81 05", {3, 3, 4, 4, 4, 4, 4, 4}},
        {"run past the tile", "80 07 08", {}},
        {"palette index too big", "82 03 04 02 02 02 02 02 02 02 02", {}},
        {"packed index too big", "03 05 06 07 ff 00", {}},
        {"data ends inside a tile", "00 01 02 03", {}},
        {"packed data ends inside a row", "02 05 06 50", {}},
        {"plain rle data ends before a run length", "80 07 03 08", {}},
        {"palette rle data ends before a run length", "82 03 04 80", {}},
        {"palette rle run length continues past 255", "82 03 04 81 ff 00", {}},
        {"palette rle run ends the tile exactly", "82 03 04 00 81 06", {3, 4, 4, 4, 4, 4, 4, 4}},
        {"palette rle data ends among single pixels", "82 03 04 00 00 01", {}},
        {"palette rle of runs of one ends halfway", "82 03 04 81 00 81 00 81 00 81 00 81 00", {}},
        // Twice the tile's pixels in bytes after the palette: the indices
        // are read without a check each.
        {"palette rle with bytes to spare", "82 03 04 00 01 00 01 81 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         {3, 4, 3, 4, 4, 4, 4, 3}},
        {"palette rle of eight single pixels with bytes to spare", "82 03 04 00 01 00 01 01 01 00 00 00 00 00 00 00 00 00 00",
         {3, 4, 3, 4, 4, 4, 3, 3}},
        {"eight single pixels, one not in the palette", "82 03 04 00 01 00 01 01 01 02 00 00 00 00 00 00 00 00 00", {}},
        {"palette index too big with bytes to spare", "82 03 04 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {}},
        {"run past the tile with bytes to spare", "82 03 04 81 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", {}},
    };
    for (const auto &c : cases) {
        mirn::refc_obj<stream_compress> comp;
        mirn::refc_obj<stream_decompress> d;
        const std::vector<uint8_t> &values = c.expect;
        try {
            const auto pic = decode(wire_of(c.tile, comp), f8, Rect{0, 0, 4, 2}, d);
            ASSERT_FALSE(values.empty()) << c.name << ": accepted";
            for (size_t i = 0; i < 8; ++i)
                EXPECT_EQ(pic[i], colour(values[i])) << c.name << " pixel " << i;
        } catch (const mirn::exception &e) {
            EXPECT_TRUE(values.empty()) << c.name << ": " << e.description();
        }
    }
}

// The second tile of a rectangle brings the same palette bytes as the first,
// or other ones of the same size: each tile is drawn in its own colours.
TEST(ZrleTest, NeighbouringTilesKeepOrReplaceThePalette)
{
    const pixel_format f8 = client(8);
    auto colour = [&](uint8_t v) { return widen_pixel(f8, nullptr, &v); };
    const std::string first = "02 05 06 55 55 55 55 55 55 55 55 ";  // 64 x 1: 5, 6, 5, 6, ...
    const struct {
        const char *name;
        const char *second;  // the 2 x 1 tile after it
        uint8_t a, b;
    } cases[] = {
        {"same palette, packed", "02 05 06 40", 5, 6},
        {"same palette, palette rle", "82 05 06 01 00", 6, 5},
        {"another palette of the same size", "02 05 07 40", 5, 7},
        {"a palette of another size", "03 05 06 07 90", 7, 6},
    };
    for (const auto &c : cases) {
        mirn::refc_obj<stream_compress> comp;
        mirn::refc_obj<stream_decompress> d;
        const auto pic = decode(wire_of(first + c.second, comp), f8, Rect{0, 0, 66, 1}, d);
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(pic[i], colour(i % 2 ? 6 : 5)) << c.name << " pixel " << i;
        EXPECT_EQ(pic[64], colour(c.a)) << c.name;
        EXPECT_EQ(pic[65], colour(c.b)) << c.name;
    }
}

// A 16 x 1 palette RLE tile: 0 to 7 single pixels, then a run of four (or a
// bad entry), then single pixels to the end; with bytes to spare after it,
// and as the last bytes of the data. Wherever the run starts among the
// single pixels around it, every pixel is in place; a bad index after the
// singles is refused, also one whose byte has the run bit and would carry
// into the bytes after it; a tile whose data ends one pixel early is
// refused.
TEST(ZrleTest, PaletteRunsAmongSinglePixels)
{
    const pixel_format f8 = client(8);
    auto colour = [&](uint8_t v) { return widen_pixel(f8, nullptr, &v); };
    const uint8_t palette[] = {5, 6, 7};
    const struct {
        const char *name;
        std::string entry;  // where the run of four goes
        bool valid;
    } entries[] = {
        {"a run of four", std::string{char(0x82), char(3)}, true},
        {"an index past the palette", std::string{char(3)}, false},
        {"a run of an index past the palette", std::string{char(0xFF), char(3)}, false},
    };
    for (const size_t spare : {size_t(32), size_t(0)})
        for (const auto &e : entries)
            for (int singles = 0; singles < 8; ++singles) {
            std::string tile{char(0x83), char(palette[0]), char(palette[1]), char(palette[2])};
            std::vector<uint8_t> expect;
            for (int j = 0; j < singles; ++j) {
                tile.push_back(char(j % 2));
                expect.push_back(palette[j % 2]);
            }
            tile += e.entry;
            expect.insert(expect.end(), 4, palette[2]);
            while (expect.size() < 16) {
                const uint8_t index = uint8_t(expect.size() % 2);
                tile.push_back(char(index));
                expect.push_back(palette[index]);
            }
            const std::string where = std::string(e.name) + " after " + std::to_string(singles) +
                                      (spare ? " with bytes to spare" : " ending the data");
            const Rect r{0, 0, 16, 1};
            if (!spare) {
                // The last single pixel missing. A solid tile and zeros
                // before it leave valid indices in the inflated block after
                // its end, which no test may read.
                mirn::refc_obj<stream_compress> comp;
                mirn::refc_obj<stream_decompress> d;
                decode(zrle_bytes(comp, r, std::string{char(1), char(palette[0])} + std::string(64, '\0')), f8, r, d);
                EXPECT_THROW(decode(zrle_bytes(comp, r, tile.substr(0, tile.size() - 1)), f8, r, d), mirn::exception)
                    << where << ", one pixel short";
            }
            tile.append(spare, '\0');
            mirn::refc_obj<stream_compress> comp;
            mirn::refc_obj<stream_decompress> d;
            const std::string wire = zrle_bytes(comp, r, tile);
            if (!e.valid) {
                EXPECT_THROW(decode(wire, f8, r, d), mirn::exception) << where;
                continue;
            }
            const auto pic = decode(wire, f8, r, d);
            for (size_t i = 0; i < 16; ++i)
                EXPECT_EQ(pic[i], colour(expect[i])) << where << ", pixel " << i;
        }
}

// Three-byte pixels of a raw tile whose bytes end the rectangle's data:
// every pixel, the last one included, comes from its own three bytes.
TEST(ZrleTest, RawTileOfThreeBytePixelsEndingTheData)
{
    // Pixel counts that end in a group of four, in a group with one, two
    // or three pixels left, and a single pixel.
    const Rect sizes[] = {{0, 0, 4, 2}, {0, 0, 9, 1}, {0, 0, 3, 2}, {0, 0, 7, 1}, {0, 0, 1, 1}};
    for (const bool big : {false, true})
        for (const Rect &r : sizes) {
            const uint32_t n = uint32_t(r.width * r.height);
            pixel_format format;
            format.big_endian = big;
            std::string tile = "00";
            for (uint32_t i = 0; i < n; ++i)
                tile += " " + hex(std::string{char(0x10 + i), char(0x20 + i), char(0x30 + i)});
            mirn::refc_obj<stream_compress> comp;
            mirn::refc_obj<stream_decompress> d;
            const auto pic = decode(wire_of(tile, comp), format, r, d);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t lo = 0x10 + i, hi = 0x30 + i;
                EXPECT_EQ(pic[i], 0xFF000000u | (big ? lo << 16 | hi : hi << 16 | lo) | (0x20 + i) << 8)
                    << (big ? "big" : "little") << " " << n << " pixels, pixel " << i;
            }
            // One byte short of the last pixel: refused.
            mirn::refc_obj<stream_compress> comp2;
            mirn::refc_obj<stream_decompress> d2;
            EXPECT_THROW(decode(wire_of(tile.substr(0, tile.size() - 2), comp2), format, r, d2), mirn::exception)
                << (big ? "big" : "little") << " " << n;
        }
}

TEST(ZrleTest, InflatedSizeIsCappedByTheTiles)
{
    // One tile's worth of bytes is accepted; a rectangle of one pixel whose
    // data inflates far past 1 + 127 * 4 + 4096 * 5 is refused.
    mirn::refc_obj<stream_compress> c;
    std::string bomb(100000, '\0');
    bomb[0] = 1;  // a solid tile, then a flood of zeros
    const std::string wire = zrle_bytes(c, Rect{0, 0, 1, 1}, bomb);
    mirn::refc_obj<stream_decompress> d;
    EXPECT_THROW(decode(wire, client(8), Rect{0, 0, 1, 1}, d), mirn::exception);
    EXPECT_EQ(zrle_inflate_cap(Rect{0, 0, 65, 64}, 3), 2u * (1 + 127 * 4 + 4096 * 5));
}

namespace {

uint64_t fnv1a(uint64_t h, const std::string &bytes)
{
    for (const char ch : bytes)
        h = (h ^ uint8_t(ch)) * 0x100000001b3ull;
    return h;
}

} // namespace

// The tile bytes of the synthetic scenes' changed rectangles, in every
// CPIXEL rule, stay what they were when the tile encoder was first written
// (fingerprints of all tiles of a scene in a format): a faster tile loop
// may change no byte on the wire.
TEST(ZrleTest, TileBytesOfTheScenesStayTheSame)
{
    pixel_format be32;
    be32.big_endian = true;
    pixel_format four;
    four.red_shift = 24;
    four.green_shift = 8;
    four.blue_shift = 0;
    four.derive();
    const pixel_format formats[] = {pixel_format{}, be32, four, client(16), client(16, true), client(8)};
    struct scene_case {
        synthetic::scene kind;
        uint64_t expected[6];
    };
    const scene_case cases[] = {
        {synthetic::scene::text_scroll,
         {6897474581001318747ull, 7637807715722713999ull, 13318723202404389891ull, 11646144310263326580ull, 9578791846478463443ull, 12814987569708248585ull}},
        {synthetic::scene::video,
         {7052963384210143979ull, 12742873960756048851ull, 11114242715272665671ull, 8002469272984312316ull, 3093836974774187875ull, 3261363569479193668ull}},
        {synthetic::scene::moving_window,
         {8490120912349857223ull, 12221357871462488983ull, 17791973997100371237ull, 6167151592473512393ull, 12569720262357330004ull, 5426748843204585138ull}},
    };
    for (const scene_case &sc : cases) {
        synthetic::screen_config config;
        config.width = 320;
        config.height = 200;
        config.kind = sc.kind;
        synthetic::screen_driver screen(config);
        std::vector<std::vector<uint32_t>> shots;
        std::vector<std::vector<Rect>> rects;
        shots.push_back({});
        rects.push_back({Rect{0, 0, 320, 200}});
        screen.grab_frame(0, Rect{0, 0, 320, 200});
        shots.back() = screen.pixels();
        for (int i = 0; i < 4; ++i) {
            screen.step();
            const frame_ref f = screen.grab_frame(0, Rect{0, 0, 320, 200});
            rects.push_back({});
            (f->changed - f->copied).get_rects(rects.back());
            shots.push_back(screen.pixels());
        }
        for (size_t k = 0; k < std::size(formats); ++k) {
            frame f(320, 200, formats[k]);
            uint64_t h = 0xcbf29ce484222325ull;
            for (size_t i = 0; i < shots.size(); ++i) {
                f.px = shots[i];
                for (const Rect &r : rects[i])
                    h = fnv1a(h, tiles_of(f, r));
            }
            EXPECT_EQ(h, sc.expected[k]) << synthetic::scene_name(sc.kind) << " format " << k;
        }
    }
}
