#pragma once
// Pixel translation between the captured frame's format and the viewer's.
//
// kvsc::pixel_translator converts rectangles with tables built once per
// format change (set_formats); for a colour-mapped viewer it maps true
// colour onto a 6 x 6 x 6 cube and leaves a pending colour map for the
// encoder to send. After set_formats throws, the translator has no routine
// and must not translate until a later set_formats succeeds.
// The viewer-side widening turns received pixels into frame pixels
// 0xFF000000 | red << 16 | green << 8 | blue.
#include "wire.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvsc {

class ColorMap {
public:
    virtual ~ColorMap() = default;
    // 16-bit intensities; indices outside the map leave the outputs alone.
    virtual void lookup(uint32_t index, uint32_t &red, uint32_t &green, uint32_t &blue) const = 0;
};

class ColorCube : public ColorMap {
public:
    // Without a table: the identity (entry i = i), owned.
    ColorCube(uint32_t red_levels, uint32_t green_levels, uint32_t blue_levels, const uint32_t *table = nullptr);
    void lookup(uint32_t index, uint32_t &red, uint32_t &green, uint32_t &blue) const override;
    uint32_t size() const { return m_r * m_g * m_b; }
    uint32_t index(uint32_t entry) const { return m_table[entry]; }
    uint32_t red_levels() const { return m_r; }
    uint32_t green_levels() const { return m_g; }
    uint32_t blue_levels() const { return m_b; }

private:
    uint32_t m_r, m_g, m_b;
    std::vector<uint32_t> m_owned;
    const uint32_t *m_table;
};

struct pending_colour_map {
    uint32_t first = 0;
    uint32_t count = 0;
    uint16_t entries[256][3] = {};
};

class pixel_translator {
public:
    enum class routine { none, copy, simple, rgb, rgb_cube, rgb565 };

    pixel_translator();
    // "bpp in not 8, 16 or 32", "bpp out not 8, 16 or 32", "outPF has color
    // map but not 8bpp", "inPF has colorMap but not 8bpp", "inPF is not
    // native endian".
    void set_formats(const pixel_format &in, const ColorMap *in_map, const pixel_format &out);
    // The rectangle at (x, y) of the input into the start of the output.
    void translate_rect(const void *in, int64_t in_stride, int32_t x, int32_t y, int32_t width, int32_t height,
                        void *out, int64_t out_stride) const;
    // A whole image out_stride / out bytes per pixel wide.
    void translate_image(const void *in, int64_t in_stride, void *out, int64_t out_stride, int64_t pixels) const;
    // Ownership passes to the caller; empty when there is none.
    std::unique_ptr<pending_colour_map> take_pending_colour_map() { return std::move(m_pending); }

    routine current() const { return m_routine; }
    const pixel_format &in_format() const { return m_in; }
    const pixel_format &out_format() const { return m_out; }

private:
    template <class T>
    T *table_as() const
    {
        return reinterpret_cast<T *>(const_cast<uint8_t *>(m_table.data()));
    }
    void build_simple();
    void build_rgb();
    void build_map_table(const ColorMap &map);
    void build_cube_simple(const ColorCube &cube);
    void build_cube_rgb(const ColorCube &cube);
    void check_native_input() const;
    void store(size_t index, uint32_t value);

    pixel_format m_in, m_out;
    std::vector<uint8_t> m_table;
    routine m_routine = routine::none;
    std::unique_ptr<pending_colour_map> m_pending;
};

// Viewer side: one received pixel (bytes in the wire order of the format)
// widened into a frame pixel.
uint32_t widen_pixel(const pixel_format &format, const pending_colour_map *map, const uint8_t *bytes);
// widen_pixel over count 32-bit pixels at once.
void widen_pixels32(bool big_endian, const uint8_t *bytes, uint32_t *out, size_t count);
// A three-byte ZRLE pixel. Inline: palette entries and run colours of
// every tile go through it.
inline uint32_t widen_cpixel(const pixel_format &f, const uint8_t *b)
{
    return f.big_endian ? 0xFF000000u | uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]
                        : 0xFF000000u | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}
// Rows per batch of a Raw rectangle: at most 16384 pixels, never 0 rows.
int32_t raw_batch_rows(int32_t width);

} // namespace kvsc
