#include "tile_compare.h"

#include <algorithm>
#include <cstring>

namespace kvsc::mac {

namespace {

uint32_t pixel(const uint8_t *p, int32_t column)
{
    uint32_t v;
    std::memcpy(&v, p + size_t(column) * 4, 4);
    return v;
}

// What differs within one tile of the current band.
struct tile_state {
    int32_t top = -1, bottom = -1, left = 0, right = -1;
};

} // namespace

void changed_tiles(const uint8_t *now, int32_t now_stride, uint8_t *previous, int32_t previous_stride,
                   const Rect &area, int32_t tile, std::vector<Rect> &out)
{
    if (area.width <= 0 || area.height <= 0 || tile <= 0)
        return;
    const int32_t columns = (area.width + tile - 1) / tile;
    std::vector<tile_state> band(static_cast<size_t>(columns));
    const size_t row_bytes = size_t(area.width) * 4;
    for (int32_t ty = 0; ty < area.height; ty += tile) {
        const int32_t th = std::min(tile, area.height - ty);
        for (int32_t c = 0; c < columns; ++c)
            band[size_t(c)] = {-1, -1, std::min(tile, area.width - c * tile), -1};
        for (int32_t row = ty; row < ty + th; ++row) {
            const uint8_t *a = now + int64_t(row) * now_stride;
            const uint8_t *b = previous + int64_t(row) * previous_stride;
            // Most rows of a damaged area are the same as before: one
            // comparison of the whole row finds them.
            if (std::memcmp(a, b, row_bytes) == 0)
                continue;
            for (int32_t c = 0; c < columns; ++c) {
                const int32_t x0 = c * tile, tw = std::min(tile, area.width - x0);
                const uint8_t *ta = a + size_t(x0) * 4, *tb = b + size_t(x0) * 4;
                if (std::memcmp(ta, tb, size_t(tw) * 4) == 0)
                    continue;
                tile_state &t = band[size_t(c)];
                if (t.top < 0)
                    t.top = row;
                t.bottom = row;
                // Only the columns not yet known to differ are looked at.
                int32_t l = 0;
                while (l < t.left && pixel(ta, l) == pixel(tb, l))
                    ++l;
                t.left = std::min(t.left, l);
                int32_t r = tw - 1;
                while (r > t.right && pixel(ta, r) == pixel(tb, r))
                    --r;
                t.right = std::max(t.right, r);
            }
        }
        for (int32_t c = 0; c < columns; ++c) {
            const tile_state &t = band[size_t(c)];
            if (t.top < 0)
                continue;
            const int32_t x = c * tile + t.left;
            const size_t span = size_t(t.right - t.left + 1) * 4;
            for (int32_t row = t.top; row <= t.bottom; ++row)
                std::memcpy(previous + int64_t(row) * previous_stride + int64_t(x) * 4,
                            now + int64_t(row) * now_stride + int64_t(x) * 4, span);
            out.push_back({area.x + x, area.y + t.top, t.right - t.left + 1, t.bottom - t.top + 1});
        }
    }
}

} // namespace kvsc::mac
