#pragma once
// ZRLE rectangles: 64 x 64 tiles (raw, solid, packed palette, plain RLE and
// palette RLE) over the connection's single zlib stream.
//
// Encoder: zrle_encode_tiles produces one rectangle's uncompressed tile
// bytes under a byte budget (it may shorten the rectangle after a complete
// row of tiles); zrle_write compresses them and writes the rectangle;
// zrle_try writes only when the result is small enough and otherwise leaves
// the deflate stream untouched. Decoder: zrle_decode checks every tile
// against its bounds (runs, palette indices, inflated size) and rejects the
// rectangle ("no more data", "ZRLE: bad tile") without writing outside a
// tile.
#include "pixel_translator.h"
#include "region.h"
#include "zstream.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvsc {

// CPIXEL size for a client format (1, 2, 3 or 4; 0 for another pixel size)
// and the offset of its bytes inside a stored 32-bit pixel.
uint32_t cpixel_size(const pixel_format &client, uint32_t *offset = nullptr);

// Where the tile encoder reads: the frame's pixels through the translator.
struct zrle_source {
    const pixel_translator *translator = nullptr;
    const uint8_t *pixels = nullptr;
    int64_t stride = 0;            // bytes
    int32_t origin_x = 0, origin_y = 0;  // rectangle to frame-buffer coordinates
    int64_t byte_limit = 0;        // > 0: the update's limit
    uint64_t already_written = 0;  // bytes in the output stream
};

inline constexpr int64_t zrle_max_budget = 4194304;

// Appends the tile bytes of rect to out. False (nothing written) for a
// client pixel size other than 8, 16 or 32; when the budget runs out after a
// row of tiles, rect.height shrinks to the rows encoded and the result is
// true when it shrank, false when that row was the last. Throws "ZRLE: not
// enough space for first line?" for a rectangle too wide for one row.
bool zrle_encode_tiles(const zrle_source &source, Rect &rect, std::string &out);

// Compresses the tiles and writes the rectangle (header, compact length,
// bytes); all-zero Raw header when the compressed output is empty. Returns
// whether the rectangle itself was written.
bool zrle_write(stream_out &out, mirn::refc_obj<stream_compress> &compressor, const Rect &rect,
                const std::string &tiles);
// zrle_encode_tiles, then zrle_write only when tiles / 2 <= limit.
bool zrle_try(stream_out &out, mirn::refc_obj<stream_compress> &compressor, const zrle_source &source, Rect rect,
              int64_t limit);

// One decoded tile: fill (solid) or put pixels (stride tile width x 4);
// inflated, when set, once the whole rectangle is inflated and before its
// first tile (the inflate and the tiles are timed apart).
struct zrle_sink {
    std::function<void(const Rect &, uint32_t)> fill;
    std::function<void(const Rect &, const uint32_t *, int64_t)> put;
    std::function<void()> inflated;
};

// The most inflated bytes a rectangle's tiles may need (64-bit sum).
uint64_t zrle_inflate_cap(const Rect &rect, uint32_t cpixel);

// Reads one ZRLE rectangle after its header. incomplete while its bytes
// have not all arrived (nothing consumed).
void zrle_decode(stream_in &in, mirn::refc_obj<stream_decompress> &decompressor, const pixel_format &format,
                 const Rect &rect, const zrle_sink &sink);

} // namespace kvsc
