/*
 * Converts rectangles of captured pixels into the viewer's format by table lookup, and widens
 * received pixels into 32-bit frame pixels. set_formats picks a routine for the pair of formats,
 * fills m_table in the layout that routine's loop expects and may leave a colour map pending for a
 * colour-mapped viewer. translate_rect only reads that state, so set_formats must have succeeded
 * first. The output's byte order is settled while the tables are filled through store(), which
 * lets the loops write entries as they stand. The widening functions at the end keep no state.
 */
#include "pixel_translator.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <cstring>

namespace kvsc {
namespace {

// Drops the upper half of v, so the result always fits 16 bits: 0x1234 becomes 0x3412.
uint32_t swap16(uint32_t v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// Compares the whole layout because run_rgb565 hard-codes it; a format that differs in one shift
// must go through the tables.
bool is_rgb565_le(const pixel_format &f)
{
    return f.bits_per_pixel == 16 && f.depth == 16 && f.true_colour && !f.big_endian && f.red_max == 31 &&
           f.green_max == 63 && f.blue_max == 31 && f.red_shift == 11 && f.green_shift == 5 && f.blue_shift == 0;
}

// The whole pixel value is the index, so the table needs an entry for each value of In: 256 or
// 65536.
template <class In, class Out>
void run_simple(const void *table, const In *in, int64_t in_stride, Out *out, int64_t out_stride, int32_t w,
                int32_t h)
{
    const Out *t = static_cast<const Out *>(table);
    for (int32_t y = 0; y < h; ++y, in += in_stride, out += out_stride)
        for (int32_t x = 0; x < w; ++x)
            out[x] = t[in[x]];
}

// The table holds three runs back to back: red levels 0 to red_max, then green, then blue. With
// maxima of 255 they start at entries 0, 256 and 512, the order build_rgb writes. Entries are
// already shifted and byte-swapped; as the output channels occupy separate bits, adding them
// equals OR-ing them.
template <class Out>
void run_rgb(const void *table, const pixel_format &f, const uint32_t *in, int64_t in_stride, Out *out,
             int64_t out_stride, int32_t w, int32_t h)
{
    const Out *red = static_cast<const Out *>(table);
    const Out *green = red + f.red_max + 1;
    const Out *blue = green + f.green_max + 1;
    for (int32_t y = 0; y < h; ++y, in += in_stride, out += out_stride)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t p = in[x];
            out[x] = Out(red[(p >> f.red_shift) & f.red_max] + green[(p >> f.green_shift) & f.green_max] +
                         blue[(p >> f.blue_shift) & f.blue_max]);
        }
}

// Works in two steps: the three channel entries add up to a position in the cube, and the fourth
// run of the table turns that position into the viewer's pixel. Entries are 32-bit although the
// output is one byte, as build_cube_rgb lays them out.
void run_rgb_cube(const void *table, const pixel_format &f, const uint32_t *in, int64_t in_stride, uint8_t *out,
                  int64_t out_stride, int32_t w, int32_t h)
{
    const uint32_t *red = static_cast<const uint32_t *>(table);
    const uint32_t *green = red + f.red_max + 1;
    const uint32_t *blue = green + f.green_max + 1;
    const uint32_t *cube = blue + f.blue_max + 1;
    for (int32_t y = 0; y < h; ++y, in += in_stride, out += out_stride)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t p = in[x];
            out[x] = uint8_t(cube[red[(p >> f.red_shift) & f.red_max] + green[(p >> f.green_shift) & f.green_max] +
                                  blue[(p >> f.blue_shift) & f.blue_max]]);
        }
}

// Needs no table: each channel's top bits are moved into place and the rest cut off, so 0xFF8040
// becomes 0xFC08. run_rgb's table rounds instead, so the two can differ by one level: blue 7 gives
// 0 here and 1 there.
void run_rgb565(const uint32_t *in, int64_t in_stride, uint16_t *out, int64_t out_stride, int32_t w, int32_t h)
{
    for (int32_t y = 0; y < h; ++y, in += in_stride, out += out_stride)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t p = in[x];
            out[x] = uint16_t(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
        }
}

} // namespace

// A table passed in is kept by pointer and must outlive the cube; only the identity table is
// owned.
ColorCube::ColorCube(uint32_t r, uint32_t g, uint32_t b, const uint32_t *table) : m_r(r), m_g(g), m_b(b)
{
    if (!table) {
        m_owned.resize(size_t(r) * g * b);
        for (uint32_t i = 0; i < m_owned.size(); ++i)
            m_owned[i] = i;
        table = m_owned.data();
    }
    m_table = table;
}

// Undoes the numbering (red * green levels + green) * blue levels + blue, then spreads each level
// over 0 to 65535 with rounding. In a 6 x 6 x 6 cube, entry 100 has levels 2, 4, 4, which gives
// 26214, 52428, 52428. Every channel needs at least two levels, since levels - 1 is the divisor.
void ColorCube::lookup(uint32_t i, uint32_t &red, uint32_t &green, uint32_t &blue) const
{
    if (i >= size())
        return;
    const uint32_t bl = i % m_b, gl = (i / m_b) % m_g, rl = i / m_b / m_g;
    red = ((m_r - 1) / 2 + rl * 65535) / (m_r - 1);
    green = ((m_g - 1) / 2 + gl * 65535) / (m_g - 1);
    blue = ((m_b - 1) / 2 + bl * 65535) / (m_b - 1);
}

pixel_translator::pixel_translator() = default;

// The loops read 16-bit and 32-bit pixels as whole little-endian words, so a big-endian input
// would be split at the wrong bits. One-byte pixels have no byte order, and the copy routine never
// decodes pixels, so it skips this check.
void pixel_translator::check_native_input() const
{
    if (m_in.bits_per_pixel != 8 && m_in.big_endian)
        throw mirn::exception("inPF is not native endian");
}

// index counts entries, not bytes. Swapping here, once per entry, spares the per-pixel loops from
// doing it.
void pixel_translator::store(size_t index, uint32_t v)
{
    switch (m_out.bits_per_pixel) {
    case 8:
        m_table[index] = uint8_t(v);
        break;
    case 16:
        table_as<uint16_t>()[index] = uint16_t(m_out.big_endian ? swap16(v) : v);
        break;
    default:
        table_as<uint32_t>()[index] = m_out.big_endian ? swap32(v) : v;
        break;
    }
}

// Precomputes the complete output pixel for each possible input pixel, which is practical only up
// to 16 bits. The max(..., 1) keeps a channel whose maximum is 0 from dividing by zero; such a
// channel contributes its zero level.
void pixel_translator::build_simple()
{
    check_native_input();
    const size_t entries = size_t(1) << m_in.bits_per_pixel;
    m_table.assign(entries * (m_out.bits_per_pixel / 8), 0);
    for (size_t v = 0; v < entries; ++v) {
        uint32_t value = 0;
        const uint32_t vv = uint32_t(v);
        value |= (((vv >> m_in.red_shift) & m_in.red_max) * m_out.red_max + m_in.red_half) /
                     std::max(m_in.red_max, 1u) << m_out.red_shift;
        value |= (((vv >> m_in.green_shift) & m_in.green_max) * m_out.green_max + m_in.green_half) /
                     std::max(m_in.green_max, 1u) << m_out.green_shift;
        value |= (((vv >> m_in.blue_shift) & m_in.blue_max) * m_out.blue_max + m_in.blue_half) /
                     std::max(m_in.blue_max, 1u) << m_out.blue_shift;
        store(v, value);
    }
}

// One table over all 32-bit values would be far too large, so each channel gets its own run; the 3
// in the count is there because levels run from 0 to the maximum inclusive. Scaling rounds to
// nearest: 204 of 255 onto a maximum of 31 is (127 + 204 * 31) / 255 = 25.
void pixel_translator::build_rgb()
{
    check_native_input();
    const size_t n = size_t(m_in.red_max) + m_in.green_max + m_in.blue_max + 3;
    m_table.assign(n * (m_out.bits_per_pixel / 8), 0);
    size_t at = 0;
    const struct {
        uint32_t in_max, out_max, out_shift;
    } parts[] = {{m_in.red_max, m_out.red_max, m_out.red_shift},
                 {m_in.green_max, m_out.green_max, m_out.green_shift},
                 {m_in.blue_max, m_out.blue_max, m_out.blue_shift}};
    for (const auto &c : parts)
        for (uint32_t x = 0; x <= c.in_max; ++x)
            store(at++, ((c.in_max / 2 + x * c.out_max) / std::max(c.in_max, 1u)) << c.out_shift);
}

// Always fills 256 entries, so no input byte can index past the table, however short the map is.
void pixel_translator::build_map_table(const ColorMap &map)
{
    m_table.assign(256 * (m_out.bits_per_pixel / 8), 0);
    for (uint32_t i = 0; i < 256; ++i) {
        // Reset on each pass because lookup leaves them alone outside the map; such indices then
        // come out black instead of repeating the previous colour.
        uint32_t r = 0, g = 0, b = 0;
        map.lookup(i, r, g, b);
        store(i, ((m_out.red_max * r + 32767) / 65535) << m_out.red_shift |
                     ((m_out.green_max * g + 32767) / 65535) << m_out.green_shift |
                     ((m_out.blue_max * b + 32767) / 65535) << m_out.blue_shift);
    }
}

// Like build_simple, but scales each channel to a cube level and stores the cube's index for that
// colour. Entries are single bytes, as set_formats has already required an 8-bit output.
void pixel_translator::build_cube_simple(const ColorCube &cube)
{
    check_native_input();
    const size_t entries = size_t(1) << m_in.bits_per_pixel;
    m_table.assign(entries, 0);
    for (size_t v = 0; v < entries; ++v) {
        const uint32_t vv = uint32_t(v);
        const uint32_t r = (((vv >> m_in.red_shift) & m_in.red_max) * (cube.red_levels() - 1) + m_in.red_half) /
                           std::max(m_in.red_max, 1u);
        const uint32_t g =
            (((vv >> m_in.green_shift) & m_in.green_max) * (cube.green_levels() - 1) + m_in.green_half) /
            std::max(m_in.green_max, 1u);
        const uint32_t b = (((vv >> m_in.blue_shift) & m_in.blue_max) * (cube.blue_levels() - 1) + m_in.blue_half) /
                           std::max(m_in.blue_max, 1u);
        m_table[v] = uint8_t(cube.index((r * cube.green_levels() + g) * cube.blue_levels() + b));
    }
}

// Each channel's level is stored multiplied by its weight in the cube numbering, 36, 6 and 1 for 6
// x 6 x 6, so that run_rgb_cube only has to add. Pixel (255, 128, 0) gives 5 * 36 + 3 * 6 + 0 =
// 198. The cube's own indices follow the three channel runs.
void pixel_translator::build_cube_rgb(const ColorCube &cube)
{
    check_native_input();
    const size_t n = size_t(m_in.red_max) + m_in.green_max + m_in.blue_max + 3 + cube.size();
    m_table.assign(n * 4, 0);
    uint32_t *t = table_as<uint32_t>();
    size_t at = 0;
    const struct {
        uint32_t in_max, levels, scale;
    } parts[] = {{m_in.red_max, cube.red_levels(), cube.green_levels() * cube.blue_levels()},
                 {m_in.green_max, cube.green_levels(), cube.blue_levels()},
                 {m_in.blue_max, cube.blue_levels(), 1}};
    for (const auto &c : parts)
        for (uint32_t x = 0; x <= c.in_max; ++x)
            t[at++] = ((c.in_max / 2 + x * (c.levels - 1)) / std::max(c.in_max, 1u)) * c.scale;
    for (uint32_t i = 0; i < cube.size(); ++i)
        t[at++] = cube.index(i);
}

void pixel_translator::set_formats(const pixel_format &in, const ColorMap *in_map, const pixel_format &out)
{
    m_in = in;
    m_out = out;
    m_in.derive();
    m_out.derive();
    // Cleared before the first check that can throw and set again only after its table is built,
    // so a failed change cannot leave a routine running on an old table.
    m_routine = routine::none;
    m_pending.reset();
    m_table.clear();
    auto bpp_ok = [](uint32_t b) { return b == 8 || b == 16 || b == 32; };
    if (!bpp_ok(m_in.bits_per_pixel))
        throw mirn::exception("bpp in not 8, 16 or 32");
    if (!bpp_ok(m_out.bits_per_pixel))
        throw mirn::exception("bpp out not 8, 16 or 32");
    if (m_out.true_colour) {
        if (m_in == m_out) {
            m_routine = routine::copy;
        } else if (m_in.true_colour && m_in.bits_per_pixel != 32) {
            build_simple();
            m_routine = routine::simple;
        } else if (m_in.true_colour) {
            build_rgb();
            m_routine = routine::rgb;
            // This exact pair of layouts has a direct loop. The table from build_rgb stays in
            // place but run_rgb565 does not read it.
            if (m_in.red_max == 255 && m_in.green_max == 255 && m_in.blue_max == 255 && m_in.red_shift == 16 &&
                m_in.green_shift == 8 && m_in.blue_shift == 0 && m_in.big_endian == m_out.big_endian &&
                is_rgb565_le(m_out)) {
                static const mirn::fmt_dbg log("translate");
                log.fmt_verbose("optimizing rgb32=>rgb565");
                m_routine = routine::rgb565;
            }
        } else {
            if (m_in.bits_per_pixel != 8)
                throw mirn::exception("inPF has colorMap but not 8bpp");
            // Without a map the zeroed table turns every index into pixel value 0.
            if (in_map)
                build_map_table(*in_map);
            else
                m_table.assign(256 * (m_out.bits_per_pixel / 8), 0);
            m_routine = routine::simple;
        }
        return;
    }
    if (m_out.bits_per_pixel != 8)
        throw mirn::exception("outPF has color map but not 8bpp");
    if (!m_in.true_colour) {
        if (m_in.bits_per_pixel != 8)
            throw mirn::exception("inPF has colorMap but not 8bpp");
        // Both sides use indices, so the bytes pass unchanged and the viewer needs the input's own
        // map to show them in the right colours.
        m_routine = routine::copy;
        if (in_map) {
            m_pending = std::make_unique<pending_colour_map>();
            m_pending->count = 256;
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t r = 0, g = 0, b = 0;
                in_map->lookup(i, r, g, b);
                m_pending->entries[i][0] = uint16_t(r);
                m_pending->entries[i][1] = uint16_t(g);
                m_pending->entries[i][2] = uint16_t(b);
            }
        }
        return;
    }
    // Local to this call: the builders copy its indices into m_table, so nothing refers to it
    // afterwards.
    const ColorCube cube(6, 6, 6);
    if (m_in.bits_per_pixel != 32) {
        build_cube_simple(cube);
        m_routine = routine::simple;
    } else {
        build_cube_rgb(cube);
        m_routine = routine::rgb_cube;
    }
    m_pending = std::make_unique<pending_colour_map>();
    m_pending->count = cube.size();
    // Entry i gets the colour of cube position i. That matches the pixels only because the cube
    // has the identity table; with another table the entries would have to be placed at
    // cube.index(i).
    for (uint32_t i = 0; i < cube.size(); ++i) {
        uint32_t r = 0, g = 0, b = 0;
        cube.lookup(i, r, g, b);
        m_pending->entries[i][0] = uint16_t(r);
        m_pending->entries[i][1] = uint16_t(g);
        m_pending->entries[i][2] = uint16_t(b);
    }
}

// Strides are in bytes, and x and y are not checked against the image, so the caller must pass a
// rectangle that lies inside it.
void pixel_translator::translate_rect(const void *in, int64_t in_stride, int32_t x, int32_t y, int32_t w,
                                      int32_t h, void *out, int64_t out_stride) const
{
    if (m_routine == routine::none)
        throw mirn::exception::function("translate_rect");
    if (w <= 0 || h <= 0)
        return;
    const uint32_t ib = m_in.bits_per_pixel / 8, ob = m_out.bits_per_pixel / 8;
    const uint8_t *src = static_cast<const uint8_t *>(in) + int64_t(y) * in_stride + int64_t(x) * ib;
    // The loops step typed pointers, so strides become pixel counts here; a stride that is not a
    // multiple of the pixel size would skew each following row.
    const int64_t is = in_stride / ib, os = out_stride / ob;
    const void *t = m_table.data();
    switch (m_routine) {
    case routine::copy:
        // Goes row by row since either stride may exceed the row's bytes. Input and output pixels
        // have the same size under this routine.
        for (int32_t row = 0; row < h; ++row)
            std::memcpy(static_cast<uint8_t *>(out) + row * out_stride, src + row * in_stride, size_t(w) * ob);
        return;
    case routine::simple:
        if (ib == 1) {
            if (ob == 1) run_simple(t, src, is, static_cast<uint8_t *>(out), os, w, h);
            else if (ob == 2) run_simple(t, src, is, static_cast<uint16_t *>(out), os, w, h);
            else run_simple(t, src, is, static_cast<uint32_t *>(out), os, w, h);
        } else {
            const auto *s16 = reinterpret_cast<const uint16_t *>(src);
            if (ob == 1) run_simple(t, s16, is, static_cast<uint8_t *>(out), os, w, h);
            else if (ob == 2) run_simple(t, s16, is, static_cast<uint16_t *>(out), os, w, h);
            else run_simple(t, s16, is, static_cast<uint32_t *>(out), os, w, h);
        }
        return;
    case routine::rgb: {
        const auto *s32 = reinterpret_cast<const uint32_t *>(src);
        if (ob == 1) run_rgb(t, m_in, s32, is, static_cast<uint8_t *>(out), os, w, h);
        else if (ob == 2) run_rgb(t, m_in, s32, is, static_cast<uint16_t *>(out), os, w, h);
        else run_rgb(t, m_in, s32, is, static_cast<uint32_t *>(out), os, w, h);
        return;
    }
    case routine::rgb_cube:
        run_rgb_cube(t, m_in, reinterpret_cast<const uint32_t *>(src), is, static_cast<uint8_t *>(out), os, w, h);
        return;
    case routine::rgb565:
        run_rgb565(reinterpret_cast<const uint32_t *>(src), is, static_cast<uint16_t *>(out), os, w, h);
        return;
    case routine::none:
        return;
    }
}

// Takes the width from the output stride, so output rows must be packed. A stride of 2560 at 2
// bytes per pixel is 1280 wide, and 921600 pixels make 720 rows; a partial last row is dropped.
void pixel_translator::translate_image(const void *in, int64_t in_stride, void *out, int64_t out_stride,
                                       int64_t pixels) const
{
    const int64_t width = out_stride / (m_out.bits_per_pixel / 8);
    if (width <= 0)
        return;
    translate_rect(in, in_stride, 0, 0, int32_t(width), int32_t(pixels / width), out, out_stride);
}

uint32_t widen_pixel(const pixel_format &f, const pending_colour_map *map, const uint8_t *b)
{
    uint32_t r = 0, g = 0, bl = 0;
    switch (f.bits_per_pixel) {
    case 8: {
        const uint32_t p = b[0];
        if (!f.true_colour) {
            // Indices outside the map stay black. Map entries are 16-bit, so the high byte is the
            // 8-bit intensity.
            if (map && p >= map->first && p - map->first < map->count) {
                r = map->entries[p - map->first][0] >> 8;
                g = map->entries[p - map->first][1] >> 8;
                bl = map->entries[p - map->first][2] >> 8;
            }
        } else {
            auto comp = [&](uint32_t max, uint32_t shift) {
                return max ? ((max >> 1) + ((p >> shift) & max) * 255) / max : 0;
            };
            r = comp(f.red_max, f.red_shift);
            g = comp(f.green_max, f.green_shift);
            bl = comp(f.blue_max, f.blue_shift);
        }
        break;
    }
    case 16: {
        const uint32_t p = f.big_endian ? uint32_t(b[0] << 8 | b[1]) : uint32_t(b[1] << 8 | b[0]);
        // 16-bit pixels are read as 5-6-5 whatever the format's shifts say. Repeating the top bits
        // in the low ones reaches the full range: 31 becomes 255 and 16 becomes 132.
        const uint32_t r5 = p >> 11, g6 = (p >> 5) & 63, b5 = p & 31;
        r = r5 << 3 | r5 >> 2;
        g = g6 << 2 | g6 >> 4;
        bl = b5 << 3 | b5 >> 2;
        break;
    }
    default:
        if (f.big_endian) {
            r = b[1];
            g = b[2];
            bl = b[3];
        } else {
            bl = b[0];
            g = b[1];
            r = b[2];
        }
        break;
    }
    return 0xFF000000u | r << 16 | g << 8 | bl;
}

// memcpy allows b to be unaligned. Big-endian bytes 00 12 34 56 load as 0x56341200 and swap to
// 0x00123456; either way the unused byte ends up on top and is overwritten by 0xFF.
void widen_pixels32(bool big_endian, const uint8_t *b, uint32_t *out, size_t count)
{
    // Whole words, which the compiler turns into vector loads.
    if (big_endian) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, b + i * 4, 4);
            out[i] = 0xFF000000u | (__builtin_bswap32(v) & 0xFFFFFFu);
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint32_t v;
            std::memcpy(&v, b + i * 4, 4);
            out[i] = 0xFF000000u | v;
        }
    }
}

// Rounds down: width 1920 gives 8 rows, 15360 pixels. A row wider than 16384 still goes as one
// batch, and the 1 for an empty width avoids dividing by zero.
int32_t raw_batch_rows(int32_t width)
{
    if (width <= 0)
        return 1;
    return width >= 16384 ? 1 : 16384 / width;
}

} // namespace kvsc
