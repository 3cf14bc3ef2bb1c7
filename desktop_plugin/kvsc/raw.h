#pragma once
// Raw rectangles: the pixels as they stand, in the viewer's pixel format.
// Every viewer reads them, so they carry the picture to one that listed
// neither ZRLE nor JPG, and wherever such a viewer would otherwise get ZRLE.
#include "streams.h"
#include "zrle.h"

#include <vector>

namespace kvsc {

// Writes rect's header (encoding Raw) and its width x height pixels read
// from source through its translator. scratch holds a band of translated
// rows between calls, so that a rectangle costs no allocation of its own.
void raw_write(stream_out &out, const zrle_source &source, const Rect &rect, std::vector<uint8_t> &scratch);

} // namespace kvsc
