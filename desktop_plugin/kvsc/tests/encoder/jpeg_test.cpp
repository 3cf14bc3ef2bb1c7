/*
 * Runs the JPEG rectangle writer, the marker scanner and the decoder against one another on a
 * computed picture. A fixture holds the frame and the state that lasts between rectangles, and its
 * output goes through a decoder and back to pixels, which are compared with the frame by
 * signal-to-noise ratio or with libjpeg's own decode bit by bit. Writer and decoder both keep the
 * last header and tables, so the order of rectangles within a test matters: a later one may leave
 * out what an earlier one carried. Error cases use payloads assembled by hand from a compressed
 * image cut at its marker positions.
 */
#include <kvsc/jpeg.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

using namespace kvsc;

namespace {

// Five bits of red at bit 11, six of green at bit 5 and five of blue at bit 0, so white is 0xFFFF.
// derive() comes last, after every field above it has its value.
pixel_format rgb565_format()
{
    pixel_format f;
    f.bits_per_pixel = 16;
    f.depth = 16;
    f.red_max = 31;
    f.green_max = 63;
    f.blue_max = 31;
    f.red_shift = 11;
    f.green_shift = 5;
    f.blue_shift = 0;
    f.derive();
    return f;
}

// A 32-bit frame (0x00RRGGBB) with smooth, photograph-like content, and the
// writer state one encoder keeps.
struct jpeg_fixture {
    // Declared before px because members are initialised in declaration order and the size of px
    // is computed from w and h.
    int32_t w, h;
    std::vector<uint32_t> px;
    pixel_translator translator;
    mirn::refc_obj<stream_compress> zlib;
    // Empty at first and passed by reference to jpeg_write_rect. Tests read its key through the
    // pointer after a JPEG or trial write, so the writer has to have filled it by then.
    std::unique_ptr<jpeg_compressor> compressor;
    sent_update sent;
    // Counts calls of the stub that stands for the plain ZRLE writer. The stub writes no bytes, so
    // this counter is the only trace of that route.
    int zrle_calls = 0;

    jpeg_fixture(int32_t width = 160, int32_t height = 120, const pixel_format &client = pixel_format{})
        : w(width), h(height), px(size_t(w) * h)
    {
        // Each channel is 128 plus or minus 110, so it stays within 18 to 238: the conversion to
        // unsigned never sees a negative value and no channel spills into its neighbour. At x = 0,
        // y = 0 the sines are 0 and the cosine is 1, giving 128, 128, 238, or 0x008080EE.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Varies at every pixel (no runs for ZRLE), smooth enough
                // for JPEG.
                const uint32_t r = uint32_t(128 + 110 * std::sin(x * 0.3 + y * 0.1));
                const uint32_t g = uint32_t(128 + 110 * std::sin(y * 0.25 - x * 0.05));
                const uint32_t b = uint32_t(128 + 110 * std::cos((x + y) * 0.2));
                px[size_t(y) * w + x] = r << 16 | g << 8 | b;
            }
        translator.set_formats(pixel_format{}, nullptr, client);
    }
    void flat(uint32_t colour) { std::fill(px.begin(), px.end(), colour); }

    // The result points into this fixture (pixels, translator, zlib, sent, and the captured this),
    // so it must not outlive it. A test may change fields of the returned context before writing.
    rect_context context(uint32_t level, bool lossy = false)
    {
        rect_context c;
        c.source.translator = &translator;
        c.source.pixels = reinterpret_cast<const uint8_t *>(px.data());
        c.source.stride = int64_t(w) * 4;
        c.frame_format = pixel_format{};
        c.jpeg_level = level;
        c.lossy = lossy;
        c.zlib = &zlib;
        c.sent = &sent;
        c.zrle_send = [this](const Rect &) {
            ++zrle_calls;
            return true;
        };
        return c;
    }
    // One rectangle's bytes.
    std::string write(const Rect &r, uint32_t level, bool lossy = false)
    {
        stream_out_nb out;
        rect_context c = context(level, lossy);
        EXPECT_TRUE(jpeg_write_rect(out, compressor, c, r));
        out.flush();
        return out.buffer().to_string();
    }
};

// Reads from a stream of its own, so the caller's string can still be decoded from its start
// afterwards.
rect_header header_of(const std::string &wire)
{
    stream_in_mem in(wire.data(), wire.size());
    rect_header h;
    read_rect_header(in, h);
    return h;
}

// Decodes one JPG rectangle (after its header) into a w x h picture of
// frame pixels.
std::vector<uint32_t> decode(jpeg_decompressor &d, const std::string &wire, const Rect &r)
{
    stream_in_mem in(wire.data(), wire.size());
    rect_header h;
    read_rect_header(in, h);
    EXPECT_EQ(h.encoding, encoding::jpg);
    // Zero is never a valid decoded pixel, as the top byte must come out as 0xFF. A pixel the
    // decoder fails to draw thus shows up in the comparison.
    std::vector<uint32_t> picture(size_t(r.width) * r.height, 0);
    // The decoder may deliver the picture in several blocks, placed in frame coordinates. With r.y
    // = 5, a block at b.y = 21 starts at picture row 16. Rows are copied to column 0, so a block
    // has to begin at the rectangle's left edge.
    d.decode_rect(in, r, [&](const Rect &b, const uint8_t *p, int64_t stride) {
        for (int32_t y = 0; y < b.height; ++y)
            std::memcpy(&picture[size_t(b.y - r.y + y) * r.width], p + y * stride, size_t(b.width) * 4);
    });
    // The payload must be used up exactly, since in a connection the next rectangle starts at the
    // following byte.
    EXPECT_EQ(in.available(), 0u);
    return picture;
}

// Peak signal-to-noise ratio in dB over the three colour channels. An error of 10 in every channel
// gives a mean square of 100 and 10 * log10(65025 / 100), about 28.1, so the tests' limit of 28
// allows a root mean square error of roughly 10 levels.
double psnr(const jpeg_fixture &f, const Rect &r, const std::vector<uint32_t> &picture)
{
    double se = 0;
    for (int32_t y = 0; y < r.height; ++y)
        for (int32_t x = 0; x < r.width; ++x) {
            const uint32_t a = f.px[size_t(r.y + y) * f.w + r.x + x], b = picture[size_t(y) * r.width + x];
            EXPECT_EQ(b >> 24, 0xFFu);
            // Stops at bit 24: the top byte is 0 in the frame and 0xFF in the decoded picture and
            // would swamp the result.
            for (int s = 0; s < 24; s += 8) {
                const double d = double((a >> s) & 0xFF) - double((b >> s) & 0xFF);
                se += d * d;
            }
        }
    const double mse = se / (3.0 * r.width * r.height);
    // Identical pictures would divide by zero, so they get a fixed high value.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The flags byte follows the 12-byte rectangle header.
uint8_t flags_of(const std::string &wire) { return uint8_t(wire[12]); }

} // namespace

TEST(JpegRect, SegmentModesFollowKeyAndOptimiseFlag)
{
    // The decision itself: header mode 2 on a new key, tables mode 1 for an
    // optimised image, else 2 until the standard tables were sent once.
    struct decision {
        uint32_t last_key;
        bool tables_sent;
        bool optimise;
        uint8_t flags;
    };
    // The low byte is the quality, 60 at level 1. The rectangle's size has no place in the key.
    const uint32_t key = 2u << 16 | 2u << 8 | 60u;
    // Bits 0 and 1 of the flags hold the header mode, bits 2 and 3 the tables mode. 0x0A is header
    // 2 with tables 2, 0x06 is header 2 with tables 1, and 0x08 is a kept header with tables 2.
    // The last row differs only in the key, so only the header is sent again.
    const decision table[] = {
        {jpeg_compressor::no_key, false, false, 0x0A}, {jpeg_compressor::no_key, false, true, 0x06},
        {key, true, false, 0x00},  {key, true, true, 0x04},
        {key, false, false, 0x08}, {key + 1, true, false, 0x02},
    };
    for (const decision &d : table) {
        jpeg_compressor c;
        c.last_header_key = d.last_key;
        c.tables_sent = d.tables_sent;
        EXPECT_EQ(jpeg_flags(c, key, d.optimise), d.flags) << d.last_key << d.tables_sent << d.optimise;
    }

    // Through the writer: rectangles above 640 pixels, whose photographic
    // content wins against the ZRLE trial. (Up to 640 pixels the trial
    // always wins while the header and tables ride along.)
    struct step {
        Rect rect;
        uint32_t level;
        uint8_t flags;
    };
    // The steps share one fixture and must run in order. Level 1 sends its header once (0x06, then
    // 0x04), and the change to level 2 lowers the quality, which makes a new key and another
    // header. Tables mode 1 appears each time because these images are optimised.
    const std::vector<step> steps = {
        {{0, 0, 64, 64}, 1, 0x06}, {{64, 0, 64, 64}, 1, 0x04}, {{0, 64, 64, 48}, 2, 0x06}, {{0, 0, 96, 64}, 2, 0x04}};
    jpeg_fixture f;
    for (size_t j = 0; j < steps.size(); ++j) {
        const std::string wire = f.write(steps[j].rect, steps[j].level);
        // An assertion that stops the test, because byte 12 is a flags byte only in a JPEG
        // rectangle.
        ASSERT_EQ(header_of(wire).encoding, encoding::jpg) << j;
        EXPECT_EQ(flags_of(wire), steps[j].flags) << j;
    }
}

TEST(JpegRect, DecodesWithinLossAndPatchesKeptHeaderForOtherSizes)
{
    jpeg_fixture f;
    jpeg_decompressor d;
    // All are above 640 pixels (the smallest is 33 * 27 = 891), so that JPEG wins the trial. Later
    // rectangles arrive without a header, and the decoder has to put their height and width into
    // the one it kept.
    const Rect rects[] = {{0, 0, 64, 64}, {10, 20, 100, 50}, {5, 7, 33, 27}, {0, 0, 160, 120}};
    for (const Rect &r : rects) {
        const std::string wire = f.write(r, 1);
        const std::vector<uint32_t> picture = decode(d, wire, r);
        EXPECT_GT(psnr(f, r, picture), 28.0) << r.width << "x" << r.height;
    }
    // The second rectangle reused the first one's header (mode 0) at a new size.
    EXPECT_EQ(f.compressor->last_header_key, 2u << 16 | 2u << 8 | 60u);
}

TEST(JpegRect, QualityByLevelAndViewerDepth)
{
    const int32_t full[] = {0, 60, 15, 15, 5, 1, 1, 1};
    // Half of the full quality rounded up: 15 becomes 8, 5 becomes 3, and 1 stays 1 rather than
    // dropping to 0.
    const int32_t half[] = {0, 30, 8, 8, 3, 1, 1, 1};
    for (uint32_t level = 0; level < 8; ++level) {
        EXPECT_EQ(jpeg_quality_for(level, 32), full[level]);
        EXPECT_EQ(jpeg_quality_for(level, 16), half[level]);
    }
    // A level past the end of the table gives 0, the same as level 0, for which the writer turns
    // to ZRLE.
    EXPECT_EQ(jpeg_quality_for(8, 32), 0);

    // A 16-bit viewer at level 1 gets the header of quality 30.
    jpeg_fixture f(160, 120, rgb565_format());
    const std::string wire = f.write(Rect{0, 0, 64, 64}, 1);
    ASSERT_EQ(header_of(wire).encoding, encoding::jpg);
    EXPECT_EQ(f.compressor->last_header_key & 0xFF, 30u);
    jpeg_compressor direct;
    direct.compress_rect(reinterpret_cast<const uint8_t *>(f.px.data()), f.w * 4, Rect{0, 0, 64, 64}, 30, 2, 2,
                         true, pixel_format{});
    const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(direct.image().data()),
                                             direct.image().size());
    // The bytes before the first Huffman table include the quantisation tables, which depend on
    // the quality, and the image size. Finding them unchanged in the wire data shows that quality
    // 30 was really used, and it works only because both images are 64 x 64.
    EXPECT_NE(wire.find(direct.image().substr(0, m.dht)), std::string::npos);
}

TEST(JpegRect, LosslessRoutesAndSentRegions)
{
    // Each row names one route through jpeg_write_rect. The first three hand over to zrle_send;
    // the other two write the rectangle themselves and record it in one of the two sent regions.
    struct row {
        const char *what;
        uint32_t level;
        bool flat;
        pixel_format client;
        bool frame16;
        bool zrle_sender;  // went to the plain ZRLE writer
        int32_t encoding;  // else what was written
    };
    pixel_format indexed;
    indexed.bits_per_pixel = 8;
    indexed.depth = 8;
    indexed.red_max = 7;
    indexed.green_max = 7;
    indexed.blue_max = 3;
    indexed.red_shift = 0;
    indexed.green_shift = 3;
    indexed.blue_shift = 6;
    indexed.derive();
    const row rows[] = {
        {"level 0", 0, false, pixel_format{}, false, true, 0},
        {"8-bit viewer", 1, false, indexed, false, true, 0},
        {"16-bit frame", 1, false, pixel_format{}, true, true, 0},
        {"flat colour wins the trial", 1, true, pixel_format{}, false, false, encoding::zrle},
        {"photo stays JPEG", 1, false, pixel_format{}, false, false, encoding::jpg},
    };
    for (const row &r : rows) {
        jpeg_fixture f(160, 120, r.client);
        if (r.flat)
            f.flat(0x336699);
        stream_out_nb out;
        rect_context c = f.context(r.level);
        // Only the declared format changes. The pixels stay 32 bits wide, which is enough here
        // because the row expects the hand-over to zrle_send.
        if (r.frame16)
            c.frame_format = rgb565_format();
        EXPECT_TRUE(jpeg_write_rect(out, f.compressor, c, Rect{0, 0, 64, 64})) << r.what;
        out.flush();
        EXPECT_EQ(f.zrle_calls, r.zrle_sender ? 1 : 0) << r.what;
        // After a hand-over the stream is empty, as the stub writes nothing, and there is no
        // header to read.
        if (!r.zrle_sender) {
            EXPECT_EQ(header_of(out.buffer().to_string()).encoding, r.encoding) << r.what;
            const Region &expected = r.encoding == encoding::jpg ? f.sent.lossy_sent : f.sent.lossless_sent;
            EXPECT_TRUE(expected.equals(Region(Rect{0, 0, 64, 64}))) << r.what;
        }
        if (r.encoding == encoding::zrle) {  // the trial changes no JPEG state
            EXPECT_EQ(f.compressor->last_header_key, jpeg_compressor::no_key);
        }
    }
    // The viewer's lossy bit makes a JPEG rectangle final.
    jpeg_fixture f;
    f.write(Rect{0, 0, 64, 64}, 1, true);
    EXPECT_TRUE(f.sent.lossless_sent.equals(Region(Rect{0, 0, 64, 64})));
    EXPECT_TRUE(f.sent.lossy_sent.empty());
}

TEST(JpegMarkers, PositionsAndErrors)
{
    jpeg_fixture f;
    jpeg_compressor c;
    c.compress_rect(reinterpret_cast<const uint8_t *>(f.px.data()), f.w * 4, Rect{0, 0, 33, 17}, 60, 2, 2, false,
                    pixel_format{});
    const std::string image = c.image();
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.data());
    const jpeg_markers m = jpeg_scan_markers(bytes, image.size());
    EXPECT_EQ(uint8_t(image[m.dht]), 0xFF);
    EXPECT_EQ(uint8_t(image[m.dht + 1]), 0xC4);
    EXPECT_EQ(uint8_t(image[m.sos + 1]), 0xDA);
    // size_offset points at the height, two bytes with the high one first, and the width follows.
    // The uneven 33 x 17 would expose swapped fields.
    EXPECT_EQ((uint8_t(image[m.size_offset]) << 8) | uint8_t(image[m.size_offset + 1]), 17);
    EXPECT_EQ((uint8_t(image[m.size_offset + 2]) << 8) | uint8_t(image[m.size_offset + 3]), 33);

    std::string bad_sof = image;
    // Two bytes before the height lies the low byte of the SOF length, with the sample precision
    // between them. Three components need 8 + 3 * 3 = 17, so a length one higher no longer matches
    // the component count.
    bad_sof[m.size_offset - 2] = char(uint8_t(bad_sof[m.size_offset - 2]) + 1);
    // A segment length counts its own two bytes, so 1 is below the minimum of 2. The explicit size
    // of 6 is needed because the data contains a zero byte, at which a plain C string would end.
    const std::string bad_length("\xFF\xD8\xFF\xE0\x00\x01", 6);
    const std::pair<std::string, const char *> cases[] = {
        {"\x89PNG", "Not a JPEG file"},
        {bad_sof, "Bogus SOF marker length"},
        {bad_length, "Erroneous JPEG marker length"},
        {image.substr(0, m.dht - 3), "Premature EOF in JPEG file"},
        {std::string("\xFF", 1), "Premature EOF in JPEG file"},
    };
    for (const auto &[data, text] : cases) {
        try {
            jpeg_scan_markers(reinterpret_cast<const uint8_t *>(data.data()), data.size());
            ADD_FAILURE() << text;
        } catch (const mirn::exception &e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

namespace {
// A JPG payload written by hand: header (mode 2) with the given offset,
// tables (mode 2) and scan.
std::string payload(const std::string &image, const jpeg_markers &m, uint32_t offset, uint64_t scan_cut = 0,
                    uint32_t header_mode = 2)
{
    stream_out_nb out;
    write_rect_header(out, rect_header{0, 0, 33, 17, encoding::jpg});
    out.u8(uint8_t(header_mode | 2 << 2));
    if (header_mode) {
        writeCompactU32(out, m.dht);
        out.bytes(image.data(), m.dht);
        writeCompactU32(out, offset);
    }
    writeCompactU32(out, m.sos - m.dht);
    out.bytes(image.data() + m.dht, m.sos - m.dht);
    const uint64_t scan = image.size() - m.sos - scan_cut;
    writeCompactU32(out, uint32_t(scan));
    out.bytes(image.data() + m.sos, scan);
    out.flush();
    return out.buffer().to_string();
}
} // namespace

TEST(JpegDecode, BadOffsetsShortDataAndRecovery)
{
    jpeg_fixture f;
    jpeg_compressor c;
    const Rect r{0, 0, 33, 17};
    c.compress_rect(reinterpret_cast<const uint8_t *>(f.px.data()), f.w * 4, r, 60, 2, 2, false, pixel_format{});
    const std::string image = c.image();
    const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(image.data()), image.size());

    struct bad {
        std::string wire;
        const char *error;
    };
    // The offset must leave room for four bytes of height and width inside the header. m.dht - 3
    // would end one byte past it, and 1 lies within the start marker.
    const bad cases[] = {
        {payload(image, m, 1), "JPEG decode failed - invalid header offset"},
        {payload(image, m, m.dht - 3), "JPEG decode failed - invalid header offset"},
        // The scan stops half-way: fails at once instead of waiting.
        {payload(image, m, m.size_offset, (image.size() - m.sos) / 2), "JPEG decode failed"},
        // Header saying 100 x 50 is patched to the rectangle; a rectangle
        // the image does not fill is a dimension error, not a wait.
    };
    // One decoder serves all cases, so each failure is followed by a good payload on the same
    // object. That payload brings its own header and tables and needs nothing from before.
    jpeg_decompressor d;
    for (const bad &b : cases) {
        try {
            decode(d, b.wire, r);
            ADD_FAILURE() << b.error;
        } catch (const mirn::exception &e) {
            EXPECT_STREQ(e.what(), b.error);
        }
        // The next good rectangle decodes.
        EXPECT_GT(psnr(f, r, decode(d, payload(image, m, m.size_offset), r)), 28.0) << b.error;
    }

    // Every prefix of a good payload is incomplete, never an error.
    const std::string good = payload(image, m, m.size_offset);
    // Starts with an empty stream at cut = 12, since decode_rect expects the rectangle header to
    // have been read already, and then samples prefixes 97 bytes apart.
    for (size_t cut = 12; cut < good.size(); cut += 97) {
        stream_in_mem in(good.data() + 12, cut - 12);
        EXPECT_THROW(d.decode_rect(in, r, [](const Rect &, const uint8_t *, int64_t) {}), incomplete) << cut;
    }

    // A header segment above 64 KiB is refused before it is buffered.
    stream_out_nb big;
    big.u8(2);
    // One byte over the limit of 65536. The stream ends right after this length, with none of the
    // announced header in it.
    writeCompactU32(big, 65537);
    big.flush();
    const std::string big_wire = big.buffer().to_string();
    stream_in_mem in(big_wire.data(), big_wire.size());
    EXPECT_THROW(d.decode_rect(in, r, [](const Rect &, const uint8_t *, int64_t) {}), mirn::exception);
}

TEST(JpegDecode, MissingHeaderFailsInTheLibrary)
{
    jpeg_fixture f;
    jpeg_compressor c;
    const Rect r{0, 0, 33, 17};
    c.compress_rect(reinterpret_cast<const uint8_t *>(f.px.data()), f.w * 4, r, 60, 2, 2, false, pixel_format{});
    const std::string image = c.image();
    const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(image.data()), image.size());
    // Must be a new object: a decoder that has already drawn a rectangle would use its kept header
    // for mode 0.
    jpeg_decompressor d;
    EXPECT_THROW(decode(d, payload(image, m, 0, 0, 0), r), mirn::exception);
    EXPECT_GT(psnr(f, r, decode(d, payload(image, m, m.size_offset), r)), 28.0);
}

TEST(JpegRect, StandardTablesSurviveOptimisedImages)
{
    // Every image carries its tables, and an image without optimisation
    // carries the standard ones whatever was compressed before: the viewer
    // keeps them for later rectangles.
    jpeg_fixture f;
    const auto *px = reinterpret_cast<const uint8_t *>(f.px.data());
    auto tables_of = [](const jpeg_compressor &c) {
        const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(c.image().data()), c.image().size());
        // Offset 0 is where the start marker sits, so it can never be the position of a table.
        EXPECT_NE(m.dht, 0u);
        return c.image().substr(m.dht, m.sos - m.dht);
    };
    jpeg_compressor fresh;
    fresh.compress_rect(px, f.w * 4, Rect{0, 0, 32, 2}, 60, 2, 2, false, pixel_format{});
    const std::string standard = tables_of(fresh);
    jpeg_compressor used;
    // Begins with an optimised image so that the standard tables have to be restored. The two
    // plain images in a row check that the second carries them again.
    const bool sequence[] = {true, false, false, true, false};
    for (bool optimise : sequence) {
        used.compress_rect(px, f.w * 4, Rect{0, 0, optimise ? 64 : 32, optimise ? 64 : 2}, 60, 2, 2, optimise,
                           pixel_format{});
        const std::string tables = tables_of(used);
        if (!optimise) {
            EXPECT_EQ(tables, standard);
        }
    }
}

namespace {

// The library's own decode of a whole image into frame pixels: BGRX rows
// with the fourth byte made opaque afterwards.
std::vector<uint32_t> library_decode(const std::string &image)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(image.data()), (unsigned long)image.size());
    jpeg_read_header(&d, TRUE);
    // Has to stand between these two calls: reading the header sets the default output format, and
    // starting the decompression fixes it. On a little-endian machine the bytes B, G, R, X read as
    // 0xXXRRGGBB, the layout of frame pixels.
    d.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d);
    std::vector<uint32_t> out(size_t(d.output_width) * d.output_height);
    while (d.output_scanline < d.output_height) {
        // output_scanline moves on with each row read, so it serves as both the loop counter and
        // the row index.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(&out[size_t(d.output_scanline) * d.output_width]);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    for (uint32_t &p : out)
        p |= 0xFF000000u;
    return out;
}

} // namespace

// What the decoder draws is the library's decode of the same image, pixel
// for pixel, whatever the rectangle's size, quality and tables.
TEST(JpegDecode, PixelsAreTheLibrarysDecodeOfTheImage)
{
    struct rect_case {
        Rect rect;
        int32_t quality;
        bool optimise;
    };
    const rect_case cases[] = {
        {{0, 0, 160, 120}, 60, true},
        {{3, 5, 20, 30}, 60, false},  // odd edges
        {{10, 7, 97, 61}, 15, true},
        {{0, 0, 16, 16}, 1, false},
        {{1, 1, 1, 1}, 60, false},
    };
    jpeg_fixture f;
    jpeg_compressor c;
    jpeg_decompressor d;
    for (const rect_case &rc : cases) {
        c.compress_rect(reinterpret_cast<const uint8_t *>(f.px.data()), int64_t(f.w) * 4, rc.rect, rc.quality, 2, 2,
                        rc.optimise, pixel_format{});
        const std::string &image = c.image();
        const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(image.data()), image.size());
        // The image in two parts: the header once (the size patched in at
        // its offset) and the rest, tables and scan, as the scan.
        stream_out_nb out;
        write_rect_header(out, rect_header{rc.rect.x, rc.rect.y, rc.rect.width, rc.rect.height, encoding::jpg});
        // Header mode 1 with tables mode 0: no tables segment is written, and the Huffman tables
        // travel at the front of the scan part.
        out.u8(0x01);
        writeCompactU32(out, m.dht);
        out.bytes(reinterpret_cast<const uint8_t *>(image.data()), m.dht);
        writeCompactU32(out, m.size_offset);
        writeCompactU32(out, uint32_t(image.size() - m.dht));
        out.bytes(reinterpret_cast<const uint8_t *>(image.data()) + m.dht, image.size() - m.dht);
        out.flush();
        // Exact equality is possible because both sides decode the same compressed data, so the
        // JPEG loss cancels out, unlike in the comparisons with the original frame.
        EXPECT_EQ(decode(d, out.buffer().to_string(), rc.rect), library_decode(image))
            << rc.rect.width << "x" << rc.rect.height;
    }
}
