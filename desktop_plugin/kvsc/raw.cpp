#include "raw.h"

#include "wire.h"

#include <algorithm>

namespace kvsc {

void raw_write(stream_out &out, const zrle_source &source, const Rect &rect, std::vector<uint8_t> &scratch)
{
    write_rect_header(out, rect_header{rect.x, rect.y, rect.width, rect.height, encoding::raw});
    if (rect.width <= 0 || rect.height <= 0)
        return;
    const uint32_t bpp = source.translator->out_format().bits_per_pixel / 8;
    const int64_t row = int64_t(rect.width) * bpp;
    // Bands of about 256 KiB: big enough that each translation call pays
    // for itself, small enough to stay in the cache.
    const int32_t band = int32_t(std::clamp<int64_t>(262144 / std::max<int64_t>(row, 1), 1, rect.height));
    scratch.resize(size_t(row) * size_t(band));
    for (int32_t y = 0; y < rect.height; y += band) {
        const int32_t rows = std::min(band, rect.height - y);
        source.translator->translate_rect(source.pixels, source.stride, rect.x + source.origin_x,
                                          rect.y + source.origin_y + y, rect.width, rows, scratch.data(), row);
        out.bytes(scratch.data(), uint64_t(row) * uint64_t(rows));
    }
}

} // namespace kvsc
