#pragma once
// JPG rectangles: one JPEG image split into header, Huffman tables and scan,
// so that the parts that rarely change cross the connection once.
//
// Encoder: jpeg_compressor (one per encoder) compresses a 32-bit frame
// rectangle; jpeg_write_rect picks quality and sampling from the viewer's
// JPEG level, tries ZRLE against the result and writes the smaller by the
// trial's rule. Decoder: jpeg_decompressor (one per decoder) keeps the
// segments sent for later rectangles, patches each rectangle's size into the
// header and draws the rows. A rectangle whose data ends before the image
// does fails at once ("JPEG decode failed"); the decompressor then accepts
// the next rectangle. Library errors never cross the library's C frames as
// C++ exceptions: they are caught at the call and rethrown as
// mirn::exception. Neither object is synchronised.
#include "change_tracker.h"
#include "region.h"
#include "streams.h"
#include "wire.h"
#include "zrle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvsc {

struct jpeg_markers {
    uint32_t size_offset = 0;
    uint32_t dht = 0;  // first DHT marker
    uint32_t sos = 0;
};
// "Not a JPEG file", "Bogus SOF marker length", "Erroneous JPEG marker
// length", "Premature EOF in JPEG file".
jpeg_markers jpeg_scan_markers(const uint8_t *data, uint64_t size);

// Quality for a level 1..7 (0 for another), halved for a 16-bit viewer.
int32_t jpeg_quality_for(uint32_t level, uint32_t client_bits_per_pixel);

class jpeg_compressor {
public:
    jpeg_compressor();
    ~jpeg_compressor();
    jpeg_compressor(const jpeg_compressor &) = delete;
    jpeg_compressor &operator=(const jpeg_compressor &) = delete;

    // The rectangle (frame coordinates) of a 32-bit frame; "JPEG encode
    // failure" on any library error.
    void compress_rect(const uint8_t *pixels, int64_t stride, const Rect &rect, int32_t quality, int32_t h_sampling,
                       int32_t v_sampling, bool optimise, const pixel_format &frame_format);
    const std::string &image() const { return m_image; }

    static constexpr uint32_t no_key = 0xFFFFFFFF;
    uint32_t last_header_key = no_key;
    bool tables_sent = false;

private:
    struct impl;
    std::unique_ptr<impl> m_impl, m_optimising;
    std::string m_image;
};

// The flags byte for the next image: header mode 2 when the key differs
// from the last one sent, tables mode 1 for an optimised image, 2 until the
// standard tables have been sent, else 0.
uint8_t jpeg_flags(const jpeg_compressor &compressor, uint32_t key, bool optimise);

// What one update step's rectangle writers share.
struct rect_context {
    zrle_source source;  // translator, frame pixels, stride, origin, limits
    pixel_format frame_format;
    uint32_t jpeg_level = 0;
    bool lossy = false;
    mirn::refc_obj<stream_compress> *zlib = nullptr;
    sent_update *sent = nullptr;
    // Statistics of a JPG rectangle (pixels, milliseconds); may be empty.
    std::function<void(uint64_t, double)> jpeg_stats;
    // The lossless writer for a rectangle that does not go out as JPEG.
    std::function<bool(const Rect &)> zrle_send;
    // The viewer listed ZRLE: a JPEG rectangle may be sent as ZRLE when
    // that comes out smaller.
    bool zrle_allowed = true;
};

// Writes rect as JPG (encoding 19), or as ZRLE when the trial wins or JPEG
// does not apply (level 0, a frame or viewer below 16 bits, a frame that
// is not 32 bits). The result has zrle_send's meaning.
bool jpeg_write_rect(stream_out &out, std::unique_ptr<jpeg_compressor> &compressor, rect_context &context,
                     const Rect &rect);

class jpeg_decompressor {
public:
    using put_fn = std::function<void(const Rect &, const uint8_t *, int64_t)>;
    jpeg_decompressor();
    ~jpeg_decompressor();
    jpeg_decompressor(const jpeg_decompressor &) = delete;
    jpeg_decompressor &operator=(const jpeg_decompressor &) = delete;

    // Reads one JPG payload and draws it in batches of up to 16 rows of
    // frame pixels (0xFF000000 | red << 16 | green << 8 | blue). incomplete
    // while the payload has not all arrived. Header and tables over 64 KiB,
    // or a scan over 16 bytes a pixel plus 64 KiB, are refused.
    void decode_rect(stream_in &in, const Rect &rect, const put_fn &put);

    static constexpr uint64_t max_segment = 65536;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace kvsc
