#include "zrle.h"

#include <mirn-rpt/core/exception.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kvsc {
namespace {

uint32_t bits_for(uint32_t palette)
{
    if (palette <= 1)
        return 0;
    if (palette == 2)
        return 1;
    if (palette <= 4)
        return 2;
    return 4;
}

void put_run(std::string &out, uint32_t length)
{
    uint32_t rest = length - 1;
    while (rest >= 255) {
        out.push_back(char(255));
        rest -= 255;
    }
    out.push_back(char(rest));
}

struct tile_encoder {
    uint32_t bpp;  // client bytes per pixel
    uint32_t c;    // cpixel size
    uint32_t offset;
    uint32_t pixels[64 * 64 + 1];

    void put_cpixel(std::string &out, uint32_t p) const
    {
        uint8_t bytes[4];
        std::memcpy(bytes, &p, 4);
        out.append(reinterpret_cast<const char *>(bytes + offset), c);
    }

    uint32_t load(const uint8_t *raw, size_t i) const
    {
        uint32_t v = 0;
        std::memcpy(&v, raw + i * bpp, bpp);
        return v;
    }

    // The copies per pixel have a size known at compile time, so that they
    // are moves instead of calls.
    template <size_t B> void load_all(const uint8_t *raw, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            uint32_t v = 0;
            std::memcpy(&v, raw + i * B, B);
            pixels[i] = v;
        }
    }

    template <size_t C> void put_raw(char *to, size_t n) const
    {
        for (size_t i = 0; i < n; ++i, to += C) {
            uint8_t bytes[4];
            std::memcpy(bytes, &pixels[i], 4);
            std::memcpy(to, bytes + offset, C);
        }
    }

    void encode(const uint8_t *raw, int32_t w, int32_t h, std::string &out)
    {
        const size_t n = size_t(w) * size_t(h);
        switch (bpp) {
        case 4: load_all<4>(raw, n); break;
        case 2: load_all<2>(raw, n); break;
        case 1: load_all<1>(raw, n); break;
        default:
            for (size_t i = 0; i < n; ++i)
                pixels[i] = load(raw, i);
        }
        pixels[n] = ~pixels[n - 1];  // sentinel: ends every run
        // The first 127 colours in the order met; psize counts on past
        // that (every further run), which only says "too many".
        uint32_t palette[127];
        uint32_t psize = 0, runs = 0, singles = 0;
        auto find = [&](uint32_t colour) {
            return uint32_t(std::find(palette, palette + std::min<uint32_t>(psize, 127), colour) - palette);
        };
        auto offer = [&](uint32_t colour) {
            if (psize >= 127) {
                ++psize;
                return;
            }
            if (find(colour) == psize)
                palette[psize++] = colour;
        };
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (pixels[j] == pixels[i])
                ++j;
            if (j - i > 1)
                ++runs;
            else
                ++singles;
            offer(pixels[i]);
            i = j;
        }
        if (psize == 1) {
            out.push_back(1);
            put_cpixel(out, palette[0]);
            return;
        }
        const uint64_t raw_cost = uint64_t(n) * c;
        const uint64_t plain = uint64_t(runs + singles) * (c + 1);
        bool use_rle = plain < raw_cost;
        uint64_t best = std::min(raw_cost, plain);
        bool use_palette = false;
        if (psize < 128) {
            const uint64_t prle = singles + 2ull * runs + uint64_t(psize) * c;
            use_palette = prle < best;
            use_rle = use_rle || prle < best;
            if (psize < 17) {
                best = std::min(best, prle);
                const uint64_t packed = (uint64_t(n) * bits_for(psize)) / 8 + uint64_t(psize) * c;
                if (packed < best) {
                    use_palette = true;
                    use_rle = false;
                }
            }
        }
        if (!use_palette)
            psize = 0;
        out.push_back(char((use_rle ? 128 : 0) | psize));
        for (uint32_t k = 0; k < psize; ++k)
            put_cpixel(out, palette[k]);
        auto index_of = [&](uint32_t colour) { return find(colour); };
        if (use_rle) {
            for (size_t i = 0; i < n;) {
                size_t j = i + 1;
                while (pixels[j] == pixels[i])
                    ++j;
                const uint32_t length = uint32_t(j - i);
                if (psize) {
                    const uint32_t idx = index_of(pixels[i]);
                    if (length <= 2) {
                        for (uint32_t k = 0; k < length; ++k)
                            out.push_back(char(idx));
                    } else {
                        out.push_back(char(idx | 0x80));
                        put_run(out, length);
                    }
                } else {
                    put_cpixel(out, pixels[i]);
                    put_run(out, length);
                }
                i = j;
            }
        } else if (psize) {
            const uint32_t bits = bits_for(psize);
            for (int32_t y = 0; y < h; ++y) {
                uint32_t acc = 0, filled = 0;
                for (int32_t x = 0; x < w; ++x) {
                    acc = (acc << bits) | index_of(pixels[size_t(y) * size_t(w) + size_t(x)]);
                    filled += bits;
                    if (filled == 8) {
                        out.push_back(char(acc));
                        acc = 0;
                        filled = 0;
                    }
                }
                if (filled)
                    out.push_back(char(acc << (8 - filled)));
            }
        } else {
            // Raw: every pixel's cpixel bytes, written in place.
            const size_t at = out.size();
            out.resize(at + n * c);
            char *to = &out[at];
            switch (c) {
            case 3: put_raw<3>(to, n); break;
            case 4: put_raw<4>(to, n); break;
            case 2: put_raw<2>(to, n); break;
            default: put_raw<1>(to, n); break;
            }
        }
    }
};

// Three-byte CPIXELs into frame pixels. Little-endian ones take one word
// load each, its fourth byte (the next pixel's first) replaced by the
// opaque byte; the last one is read bytewise, so nothing past the count is
// touched.
void widen_cpixels3(bool big, const uint8_t *q, uint32_t *out, uint64_t n)
{
    if (!n)
        return;
    if (big) {
        for (uint64_t i = 0; i < n; ++i, q += 3)
            out[i] = 0xFF000000u | uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
        return;
    }
    for (uint64_t i = 0; i + 1 < n; ++i, q += 3) {
        uint32_t v;
        std::memcpy(&v, q, 4);
        out[i] = 0xFF000000u | (v & 0xFFFFFFu);
    }
    out[n - 1] = 0xFF000000u | uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
}

} // namespace

uint32_t cpixel_size(const pixel_format &f, uint32_t *offset)
{
    if (offset)
        *offset = 0;
    if (f.bits_per_pixel == 8)
        return 1;
    if (f.bits_per_pixel == 16)
        return 2;
    if (f.bits_per_pixel != 32)
        return 0;
    const bool low = (uint64_t(f.red_max) << f.red_shift) < (1u << 24) &&
                     (uint64_t(f.green_max) << f.green_shift) < (1u << 24) &&
                     (uint64_t(f.blue_max) << f.blue_shift) < (1u << 24);
    const bool high = f.red_shift >= 8 && f.green_shift >= 8 && f.blue_shift >= 8;
    if ((low && !f.big_endian) || (high && f.big_endian))
        return 3;
    if ((low && f.big_endian) || (high && !f.big_endian)) {
        if (offset)
            *offset = 1;
        return 3;
    }
    return 4;
}

namespace {

// zrle_encode_tiles; with `stop_above`, gives up (false) as soon as the
// tiles pass that many bytes.
bool encode_tiles(const zrle_source &src, Rect &rect, std::string &out, uint64_t stop_above)
{
    int64_t budget = zrle_max_budget;
    if (src.byte_limit > 0)
        budget = std::clamp<int64_t>(src.byte_limit - int64_t(src.already_written), 1, zrle_max_budget);
    const pixel_format &client = src.translator->out_format();
    tile_encoder enc;
    enc.c = cpixel_size(client, &enc.offset);
    if (!enc.c)
        return false;
    enc.bpp = client.bits_per_pixel / 8;
    if (rect.width <= 0 || rect.height <= 0)
        return true;
    const int64_t first = int64_t(rect.width) * 64 * enc.c + rect.width / 64 + 1;
    if (first + (first / 32768) * 5 + 11 > zrle_max_budget)
        throw mirn::exception("ZRLE: not enough space for first line?");
    thread_local std::vector<uint8_t> tile(64 * 64 * 4);
    for (int32_t ty = 0; ty < rect.height; ty += 64) {
        const int32_t th = std::min(64, rect.height - ty);
        for (int32_t tx = 0; tx < rect.width; tx += 64) {
            const int32_t tw = std::min(64, rect.width - tx);
            src.translator->translate_rect(src.pixels, src.stride, rect.x + src.origin_x + tx,
                                           rect.y + src.origin_y + ty, tw, th, tile.data(), int64_t(tw) * enc.bpp);
            const size_t before = out.size();
            enc.encode(tile.data(), tw, th, out);
            budget -= int64_t(out.size() - before) / 2;
            if (out.size() > stop_above)
                return false;
        }
        if (budget < 0) {
            const int32_t rows = ty + th;
            const bool shortened = rows < rect.height;
            rect.height = rows;
            return shortened;
        }
    }
    return true;
}

} // namespace

bool zrle_encode_tiles(const zrle_source &src, Rect &rect, std::string &out)
{
    return encode_tiles(src, rect, out, UINT64_MAX);
}

bool zrle_write(stream_out &out, mirn::refc_obj<stream_compress> &compressor, const Rect &rect,
                const std::string &tiles)
{
    zip_writer zip(compressor);
    zip.write(tiles.data(), tiles.size());
    const mirn::netbuf &z = zip.finish();
    if (z.empty()) {
        write_rect_header(out, rect_header{0, 0, 0, 0, encoding::raw});
        return false;
    }
    write_rect_header(out, rect_header{rect.x, rect.y, rect.width, rect.height, encoding::zrle});
    writeCompactU32(out, uint32_t(z.size()));
    write_netbuf(out, z);
    return true;
}

bool zrle_try(stream_out &out, mirn::refc_obj<stream_compress> &compressor, const zrle_source &source, Rect rect,
              int64_t limit)
{
    // The trial runs for every JPEG rectangle: its tiles go in a buffer
    // that keeps its room, instead of growing a new one up from nothing.
    thread_local std::string tiles;
    tiles.clear();
    // The tiles only grow: once past twice the limit the trial has lost, so
    // the rest of the rectangle is not encoded.
    const uint64_t stop_above = limit < 0 ? 0 : 2 * uint64_t(limit) + 1;
    if (!encode_tiles(source, rect, tiles, stop_above) || tiles.empty() || int64_t(tiles.size() / 2) > limit)
        return false;
    zrle_write(out, compressor, rect, tiles);
    return true;
}

uint64_t zrle_inflate_cap(const Rect &rect, uint32_t cpixel)
{
    if (rect.width <= 0 || rect.height <= 0)
        return 0;
    const uint64_t tiles = (uint64_t(rect.width) + 63) / 64 * ((uint64_t(rect.height) + 63) / 64);
    (void)cpixel;
    return tiles * (1 + 127 * 4 + 4096 * 5);
}

void zrle_decode(stream_in &in, mirn::refc_obj<stream_decompress> &decompressor, const pixel_format &format,
                 const Rect &rect, const zrle_sink &sink)
{
    uint32_t offset = 0;
    const uint32_t c = cpixel_size(format, &offset);
    const uint64_t cap = zrle_inflate_cap(rect, c);
    // The compressed length may not exceed what zlib's bound allows for it.
    {
        const uint8_t *start = in.pos;
        const uint32_t length = readCompactU32(in);
        in.pos = start;
        const uint64_t bound = cap + cap / 1000 + (cap >> 12) + (cap >> 14) + (cap >> 25) + 13 + 6 + 1024;
        if (length > bound)
            throw mirn::exception("ZRLE: bad length");
    }
    stream_in_zip z(in, decompressor, cap);
    z.fill(0);
    if (sink.inflated)
        sink.inflated();
    if (!c || rect.width <= 0 || rect.height <= 0)
        return;
    // The whole rectangle is inflated by now: its tiles are read through a
    // local cursor the compiler can keep in a register, checked against the
    // end once per field, per raw tile and per packed row.
    const uint8_t *p = z.pos;
    const uint8_t *const end = p + z.available();
    auto need = [&](uint64_t count) {
        if (uint64_t(end - p) < count)
            throw mirn::exception("no more data");
    };
    auto read_cpixel = [&]() -> uint32_t {
        need(c);
        const uint8_t *q = p;
        p += c;
        if (c == 3) {
            (void)offset;
            return widen_cpixel(format, q);
        }
        return widen_pixel(format, nullptr, q);
    };
    auto read_u8 = [&]() -> uint8_t {
        need(1);
        return *p++;
    };
    auto read_run = [&]() -> uint64_t {
        uint64_t length = 1;
        for (;;) {
            const uint8_t b = read_u8();
            length += b;
            if (b != 255)
                return length;
        }
    };
    // Runs are mostly a few pixels long: a plain loop beats setting up a
    // vector fill for them.
    auto put_run = [](uint32_t *out, uint64_t length, uint32_t colour) {
        if (length <= 8) {
            for (uint64_t k = 0; k < length; ++k)
                out[k] = colour;
        } else {
            std::fill_n(out, length, colour);
        }
    };
    const bool big = format.big_endian;
    // The colours of a palette or a raw tile: one length check, then
    // widened without a check per pixel.
    auto read_cpixels = [&](uint32_t *out, uint64_t count) {
        need(count * c);
        if (c == 3) {
            (void)offset;
            widen_cpixels3(big, p, out, count);
        } else {
            for (uint64_t i = 0; i < count; ++i)
                out[i] = widen_pixel(format, nullptr, p + i * c);
        }
        p += count * c;
    };
    uint32_t buf[64 * 64];
    uint32_t palette[128];
    const uint8_t *last_palette = nullptr;  // in the inflated block
    uint32_t last_psize = 0;
    for (int32_t ty = 0; ty < rect.height; ty += 64) {
        const int32_t th = std::min(64, rect.height - ty);
        for (int32_t tx = 0; tx < rect.width; tx += 64) {
            const int32_t tw = std::min(64, rect.width - tx);
            const Rect tr{rect.x + tx, rect.y + ty, tw, th};
            const uint64_t n = uint64_t(tw) * uint64_t(th);
            const uint8_t sub = read_u8();
            const uint32_t psize = sub & 0x7F;
            // Neighbouring tiles of a window or a text often bring the same
            // palette bytes: those keep the colours widened for the tile
            // before.
            need(uint64_t(psize) * c);
            if (psize != last_psize || (psize && std::memcmp(p, last_palette, size_t(psize) * c) != 0)) {
                last_palette = p;
                last_psize = psize;
                read_cpixels(palette, psize);
            } else {
                last_palette = p;
                p += size_t(psize) * c;
            }
            if (psize == 1) {
                if (sink.fill)
                    sink.fill(tr, palette[0]);
                continue;
            }
            if (!(sub & 0x80)) {
                if (psize == 0) {
                    read_cpixels(buf, n);
                } else {
                    const uint32_t bits = psize <= 16 ? bits_for(psize) : 8;
                    const uint32_t mask = bits == 8 ? 0x7Fu : (1u << bits) - 1;
                    const uint64_t row_bytes = (uint64_t(tw) * bits + 7) / 8;
                    for (int32_t y = 0; y < th; ++y) {
                        need(row_bytes);
                        uint32_t *out = buf + size_t(y) * size_t(tw);
                        uint32_t acc = 0, left = 0;
                        for (int32_t x = 0; x < tw; ++x) {
                            if (left == 0) {
                                acc = *p++;
                                left = 8;
                            }
                            left -= bits;
                            const uint32_t idx = (acc >> left) & mask;
                            if (idx >= psize)
                                throw mirn::exception("ZRLE: bad tile");
                            out[x] = palette[idx];
                        }
                    }
                }
            } else if (psize == 0) {
                uint64_t i = 0;
                while (i < n) {
                    const uint32_t colour = read_cpixel();
                    const uint64_t length = read_run();
                    // A run past its tile is invalid: nothing outside the tile is touched.
                    if (length > n - i)
                        throw mirn::exception("ZRLE: bad tile");
                    put_run(buf + i, length, colour);
                    i += length;
                }
            } else {
                // No entry takes more than two bytes a pixel (an index and
                // a run length byte for a run of one; a run of 256 or more
                // takes a byte per 255 pixels), and a run past the tile is
                // refused after its length bytes, which stay checked. So
                // while a tile has twice its pixels in bytes left, no index
                // byte can lie past the end and they are read unchecked.
                const bool room = uint64_t(end - p) >= 2 * n;
                // Adding 128 - P to an index below 128 sets its top bit
                // exactly when the index is P or more, and carries into no
                // other byte.
                const uint64_t over = 0x0101010101010101ull * (0x80u - psize);
                uint64_t i = 0;
                while (i < n) {
                    // Eight single pixels in a row, all in the palette, are
                    // tested at once and stored without a branch each.
                    // Otherwise the single pixels before the first byte
                    // that is not one (a run or a bad index) are stored
                    // the same way, and that byte takes the path below. A
                    // carry out of a flagged byte only reaches the bytes
                    // after it, so the lowest flag is the first such byte.
                    // The test needs only its own eight bytes, so the last
                    // tile of a rectangle, which seldom has twice its pixels
                    // in bytes left, takes it as well.
                    if (n - i >= 8 && end - p >= 8) {
                        uint64_t w;
                        std::memcpy(&w, p, 8);
                        const uint64_t flags = (w | (w + over)) & 0x8080808080808080ull;
                        if (flags == 0) {
                            for (int k = 0; k < 8; ++k)
                                buf[i + k] = palette[p[k]];
                            p += 8;
                            i += 8;
                            continue;
                        }
                        // The first byte in memory is the lowest one only
                        // on a little-endian host; elsewhere the bytes go
                        // one by one.
                        if constexpr (std::endian::native == std::endian::little) {
                            const int singles = std::countr_zero(flags) / 8;
                            for (int k = 0; k < singles; ++k)
                                buf[i + k] = palette[p[k]];
                            p += singles;
                            i += uint64_t(singles);
                        }
                    }
                    if (!room)
                        need(1);
                    const uint8_t b = *p++;
                    const uint32_t idx = b & 0x7F;
                    if (idx >= psize)
                        throw mirn::exception("ZRLE: bad tile");
                    const uint32_t colour = palette[idx];
                    if (!(b & 0x80)) {
                        buf[i++] = colour;
                        continue;
                    }
                    const uint64_t length = read_run();
                    if (length > n - i)
                        throw mirn::exception("ZRLE: bad tile");
                    put_run(buf + i, length, colour);
                    i += length;
                }
            }
            if (sink.put)
                sink.put(tr, buf, int64_t(tw) * 4);
        }
    }
    z.pos = p;
}

} // namespace kvsc
