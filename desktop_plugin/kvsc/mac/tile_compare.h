#pragma once
// Finds what really changed inside a damaged area: the new pixels are
// compared with the previous frame's, tile by tile, so that an area the
// server reports as damaged but whose pixels are the same costs nothing
// downstream.
//
// Guarantees:
// - Every pixel of `area` that differs between `now` and `previous` lies in
//   one of the rectangles appended to `out`, and afterwards `previous` holds
//   the pixels of `now` over the whole of `area` (only the differing parts
//   are written).
// - The rectangles are disjoint, each inside one tile of `tile` x `tile`
//   pixels counted from the area's corner, shrunk to the rows and columns
//   that differ; in the coordinates of `area`.
// - Pixels are 4 bytes; `now` and `previous` point at the area's top-left
//   pixel, rows `now_stride` and `previous_stride` bytes apart.
#include <kvsc/region.h>

#include <cstdint>
#include <vector>

namespace kvsc::mac {

void changed_tiles(const uint8_t *now, int32_t now_stride, uint8_t *previous, int32_t previous_stride,
                   const Rect &area, int32_t tile, std::vector<Rect> &out);

} // namespace kvsc::mac
