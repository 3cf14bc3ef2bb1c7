/*
 * Encodes rectangles of a frame as JPEG and decodes them again, leaving out header and Huffman
 * table bytes the viewer already holds. The sender compresses a whole image, finds its markers,
 * cuts it into header, tables and scan, and sends the parts that its flags byte announces. The
 * receiver keeps the last header and tables, writes the rectangle's size into the header and feeds
 * the three parts to the library as one stream. Both ends therefore depend on state from earlier
 * rectangles, so rectangles must be decoded in the order they were sent.
 */
#include "jpeg.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace kvsc {
namespace {

// The library's fatal errors jump back to the call that started the work;
// nothing with a destructor lives between the setjmp and the library call.
struct jump_error {
    // Must stay the first member: jump_exit gets only the library's pointer to mgr and casts it to
    // the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces the library's default handler, which would end the process. The text is formatted
// before the jump because the caller logs it afterwards. The jump target must be a frame that is
// still running, so each function that starts library work calls setjmp again.
void jump_exit(j_common_ptr info)
{
    auto *e = reinterpret_cast<jump_error *>(info->err);
    e->mgr.format_message(info, e->message);
    std::longjmp(e->jump, 1);
}

// Keeps library warnings off stderr, where the default handler prints them.
void quiet_output(j_common_ptr) {}

// Lets the library write straight into a std::string. pub comes first so that the callbacks can
// cast c->dest back to this type.
struct dest_mgr {
    jpeg_destination_mgr pub;
    std::string *image;
};

void dest_init(j_compress_ptr c)
{
    auto *d = reinterpret_cast<dest_mgr *>(c->dest);
    d->image->resize(8192);
    d->pub.next_output_byte = reinterpret_cast<JOCTET *>(d->image->data());
    d->pub.free_in_buffer = d->image->size();
}

boolean dest_empty(j_compress_ptr c)
{
    // Called with the whole buffer used: grow by another 8192 bytes.
    auto *d = reinterpret_cast<dest_mgr *>(c->dest);
    const size_t used = d->image->size();
    d->image->resize(used + 8192);
    // The resize may have moved the string, so the write position is worked out again from data().
    d->pub.next_output_byte = reinterpret_cast<JOCTET *>(d->image->data() + used);
    d->pub.free_in_buffer = 8192;
    return TRUE;
}

// Cuts off the unused tail. A 10000-byte image has grown the string to 16384 with 6384 free, which
// leaves 10000.
void dest_term(j_compress_ptr c)
{
    auto *d = reinterpret_cast<dest_mgr *>(c->dest);
    d->image->resize(d->image->size() - d->pub.free_in_buffer);
}

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

const mirn::fmt_dbg &jpeg_log()
{
    static const mirn::fmt_dbg log("jpeg");
    return log;
}

} // namespace

// Walks the segments from the start of the image up to the scan and notes where the size field,
// the first Huffman table and the scan begin. The dht and sos offsets point at the 0xFF byte of
// their marker, so the image can be cut there.
jpeg_markers jpeg_scan_markers(const uint8_t *data, uint64_t size)
{
    jpeg_markers m;
    uint64_t at = 0;
    auto need = [&](uint64_t n) {
        // Holds as long as at never passes size, or the unsigned subtraction would wrap. Each
        // advance below is covered by an earlier need.
        if (size - at < n)
            throw mirn::exception("Premature EOF in JPEG file");
    };
    need(2);
    if (data[0] != 0xFF || data[1] != 0xD8)
        throw mirn::exception("Not a JPEG file");
    at = 2;
    bool have_dht = false;
    for (;;) {
        bool garbage = false;
        need(1);
        while (data[at] != 0xFF) {
            garbage = true;
            ++at;
            need(1);
        }
        // A marker may be preceded by several 0xFF fill bytes; the first other byte is its code.
        while (data[at] == 0xFF) {
            ++at;
            need(1);
        }
        if (garbage)
            mirn::fmt_dbg("jpeg_dbg").fmt_verbose("Warning: garbage data found in JPEG file");
        const uint8_t marker = data[at++];
        // C4, C8 and CC lie in the same range but do not start a frame: C4 is the Huffman table
        // marker handled below.
        const bool sof = (marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            // After the marker come two length bytes and one precision byte, then height and width
            // of two bytes each, so the height is at + 3.
            m.size_offset = uint32_t(at + 3);
            need(8);
            const uint32_t length = be16(data + at);
            const uint32_t components = data[at + 7];
            // Eight fixed bytes, the length field included, and three for each component: a colour
            // image with three has length 17.
            if (length != components * 3 + 8)
                throw mirn::exception("Bogus SOF marker length");
            at += 8;
            need(uint64_t(components) * 3);
            at += uint64_t(components) * 3;
            continue;
        }
        // Entropy-coded data follows the scan header and is not made of segments, so the walk has
        // to end here.
        if (marker == 0xDA) {
            m.sos = uint32_t(at - 2);
            return m;
        }
        if (marker == 0xD9)
            return m;
        // Only the first table counts, since the sender takes everything from there to the scan as
        // one block.
        if (marker == 0xC4 && !have_dht) {
            have_dht = true;
            m.dht = uint32_t(at - 2);
        }
        need(2);
        const uint32_t length = be16(data + at);
        // The length includes its own two bytes, so anything smaller is malformed, and 0 would
        // leave the walk standing still.
        if (length < 2)
            throw mirn::exception("Erroneous JPEG marker length");
        need(length);
        at += length;
    }
}

// Higher levels mean lower quality, and levels outside 1 to 7 give 0. A 16-bit client gets about
// half: level 1 goes from 60 to 30, level 2 from 15 to 15 - 75 / 10 = 8, and quality 1 stays 1
// because 5 / 10 is 0.
int32_t jpeg_quality_for(uint32_t level, uint32_t client_bpp)
{
    static const int32_t table[8] = {0, 60, 15, 15, 5, 1, 1, 1};
    if (level < 1 || level > 7)
        return 0;
    int32_t q = table[level];
    if (client_bpp == 16)
        q = q - (q * 5) / 10;
    return q;
}

// Must not move once set up: info points at error.mgr and dest.pub inside the same object.
struct jpeg_compressor_state {
    jpeg_compress_struct info;
    jump_error error;
    dest_mgr dest;
};
struct jpeg_compressor::impl : jpeg_compressor_state {};

namespace {
void setup_compressor(jpeg_compressor_state &p, std::string *image)
{
    std::memset(&p.info, 0, sizeof p.info);
    p.info.err = jpeg_std_error(&p.error.mgr);
    p.error.mgr.error_exit = jump_exit;
    p.error.mgr.output_message = quiet_output;
    if (setjmp(p.error.jump))
        throw mirn::exception("JPEG encode failure");
    jpeg_create_compress(&p.info);
    p.dest.pub.init_destination = dest_init;
    p.dest.pub.empty_output_buffer = dest_empty;
    p.dest.pub.term_destination = dest_term;
    p.dest.image = image;
    // Set only after jpeg_create_compress, which clears the record apart from its error handler.
    p.info.dest = &p.dest.pub;
}
} // namespace

// Two library records: an optimised image leaves its computed Huffman tables
// in the record, and the defaults do not replace tables that exist, so the
// standard tables the viewer keeps come from a record that never optimises.
jpeg_compressor::jpeg_compressor() : m_impl(std::make_unique<impl>()), m_optimising(std::make_unique<impl>())
{
    setup_compressor(*m_impl, &m_image);
    setup_compressor(*m_optimising, &m_image);
}

jpeg_compressor::~jpeg_compressor()
{
    jpeg_destroy_compress(&m_impl->info);
    jpeg_destroy_compress(&m_optimising->info);
}

namespace {
// Kept apart from the caller so that the setjmp frame holds only plain data.
bool run_compress(jpeg_compress_struct *c, jump_error *e, const uint8_t *pixels, int64_t stride, const Rect *rect,
                  int32_t quality, int32_t hs, int32_t vs, bool optimise, J_COLOR_SPACE layout, int32_t bytes_pp)
{
    if (setjmp(e->jump)) {
        // Drops the unfinished image but keeps the record usable for the next rectangle.
        jpeg_abort_compress(c);
        return false;
    }
    // A negative side becomes 0 instead of a huge unsigned number, and the library then refuses
    // the empty image through the error path above.
    c->image_width = JDIMENSION(rect->width < 0 || rect->height < 0 ? 0 : rect->width);
    c->image_height = JDIMENSION(rect->width < 0 || rect->height < 0 ? 0 : rect->height);
    c->in_color_space = layout;
    c->input_components = 4;
    // Needs the input colour space set first. The sampling factors have to wait until after
    // jpeg_set_colorspace, which resets them.
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    jpeg_set_colorspace(c, JCS_YCbCr);
    c->dct_method = JDCT_IFAST;
    c->comp_info[0].h_samp_factor = hs;
    c->comp_info[0].v_samp_factor = vs;
    c->comp_info[1].h_samp_factor = c->comp_info[1].v_samp_factor = 1;
    c->comp_info[2].h_samp_factor = c->comp_info[2].v_samp_factor = 1;
    c->optimize_coding = optimise ? TRUE : FALSE;
    // Tables already written once are marked sent; every image carries its
    // own.
    jpeg_suppress_tables(c, FALSE);
    jpeg_start_compress(c, FALSE);
    JSAMPROW rows[8];
    while (c->next_scanline < c->image_height) {
        const JDIMENSION n = std::min<JDIMENSION>(8, c->image_height - c->next_scanline);
        // The rows point into the frame itself, so nothing is copied. For a rectangle at x 4, y 2
        // the first row starts at 2 * stride + 16.
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = const_cast<JSAMPROW>(pixels + int64_t(rect->y + int32_t(c->next_scanline + i)) * stride +
                                           int64_t(rect->x) * bytes_pp);
        jpeg_write_scanlines(c, rows, n);
    }
    jpeg_finish_compress(c);
    return true;
}
} // namespace

void jpeg_compressor::compress_rect(const uint8_t *pixels, int64_t stride, const Rect &rect, int32_t quality,
                                    int32_t h_sampling, int32_t v_sampling, bool optimise, const pixel_format &f)
{
    if (f.bits_per_pixel != 32)
        throw mirn::exception("JPEG encode failure");
    J_COLOR_SPACE layout = JCS_EXT_BGRX;
    if (f.red_shift == 0 && f.green_shift == 8 && f.blue_shift == 16)
        layout = JCS_EXT_RGBX;
    else if (!(f.red_shift == 16 && f.green_shift == 8 && f.blue_shift == 0))
        jpeg_log().fmt_verbose("unknown input format");
    // Both records write into this one string, so an image lasts only until the next call,
    // whichever record makes it.
    m_image.clear();
    impl &p = optimise ? *m_optimising : *m_impl;
    if (!run_compress(&p.info, &p.error, pixels, stride, &rect, quality, h_sampling, v_sampling, optimise, layout,
                      4)) {
        jpeg_log().fmt_verbose("%1%", std::string(p.error.message));
        throw mirn::exception("JPEG encode failure");
    }
}

// Packs the header mode into bits 0 and 1 and the tables mode into bits 2 and 3. In both, 0 means
// reuse what the viewer kept, 1 use once and 2 keep. A new key with no tables sent yet gives 2 | 2
// << 2 = 10; the next plain rectangle with that key gives 0, an optimised one 4.
uint8_t jpeg_flags(const jpeg_compressor &c, uint32_t key, bool optimise)
{
    const uint32_t header_mode = key != c.last_header_key ? 2 : 0;
    const uint32_t tables_mode = optimise ? 1 : (!c.tables_sent ? 2 : 0);
    return uint8_t(header_mode | tables_mode << 2);
}

// Sends one rectangle as JPEG, or losslessly when JPEG does not apply or ZRLE fits the budget. The
// compressor is made on first use and must last as long as the viewer's kept header and tables,
// because it records what was sent.
bool jpeg_write_rect(stream_out &out, std::unique_ptr<jpeg_compressor> &compressor, rect_context &ctx,
                     const Rect &rect)
{
    const pixel_format &client = ctx.source.translator->out_format();
    // Frames that are not 32 bits have no input layout the library knows:
    // they go out losslessly rather than failing the update.
    if (ctx.jpeg_level == 0 || ctx.frame_format.bits_per_pixel != 32 || client.bits_per_pixel < 16)
        return ctx.zrle_send(rect);
    if (!compressor)
        compressor = std::make_unique<jpeg_compressor>();
    jpeg_compressor &c = *compressor;
    // Tables computed for one image cost bytes each time, so they are used only above 640 pixels:
    // 32x20 keeps the standard tables, 33x20 does not.
    const bool optimise = rect.width >= 0 && rect.height >= 0 && int64_t(rect.width) * rect.height > 640;
    const int32_t quality = jpeg_quality_for(ctx.jpeg_level, client.bits_per_pixel);
    const int32_t hs = 2, vs = 2;
    const auto started = std::chrono::steady_clock::now();
    // Pixels are read at the frame position, while the header sent to the viewer uses rect without
    // the origin.
    const Rect in_frame{rect.x + ctx.source.origin_x, rect.y + ctx.source.origin_y, rect.width, rect.height};
    c.compress_rect(ctx.source.pixels, ctx.source.stride, in_frame, quality, hs, vs, optimise, ctx.frame_format);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const std::string &image = c.image();
    const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(image.data()), image.size());
    // The cut below needs the order size field, tables, scan, with all four size bytes inside the
    // header part.
    if (m.sos == 0 || m.dht == 0 || m.dht > m.sos || m.size_offset == 0 || m.size_offset + 4 > m.dht) {
        jpeg_log().fmt_verbose("segments not found: %1% %2% %3% (%4%x%5%)", m.size_offset, m.dht, m.sos, rect.width,
                               rect.height);
        throw mirn::exception("JPEG encode failure");
    }

    // Holds everything that changes the header besides the size, which the viewer patches in.
    // Sampling 2x2 at quality 30 gives 0x02021E.
    const uint32_t key = uint32_t(vs) << 16 | uint32_t(hs) << 8 | uint32_t(quality);
    const uint8_t flags = jpeg_flags(c, key, optimise);
    const uint32_t header_mode = flags & 3, tables_mode = flags >> 2;
    // The header is [0, dht), the tables [dht, sos) and the scan the rest. With dht 177, sos 609
    // and 2000 bytes in all, the parts are 177, 432 and 1391 bytes.
    const uint64_t header_len = header_mode ? m.dht : 0;
    const uint64_t tables_len = tables_mode ? m.sos - m.dht : 0;
    const uint64_t scan_len = image.size() - m.sos;

    // ZRLE may take up to twice the bytes JPEG would really send: in that example 4000 with all
    // parts, 2782 when only the scan is needed.
    if (ctx.zrle_allowed &&
        zrle_try(out, *ctx.zlib, ctx.source, rect, int64_t(2 * (header_len + tables_len + scan_len)))) {
        if (ctx.sent)
            ctx.sent->lossless_sent.add_rect(rect);
        return true;
    }
    if (ctx.jpeg_stats)
        ctx.jpeg_stats(uint64_t(rect.width) * uint64_t(rect.height), ms);
    // Recorded only once JPEG is chosen. Had ZRLE gone out instead, the viewer would not have this
    // header or these tables, and a later flags byte of 0 would refer to nothing.
    c.last_header_key = key;
    if (!optimise)
        c.tables_sent = true;

    write_rect_header(out, rect_header{rect.x, rect.y, rect.width, rect.height, encoding::jpg});
    out.u8(flags);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(image.data());
    if (header_mode) {
        writeCompactU32(out, uint32_t(header_len));
        out.bytes(bytes, header_len);
        writeCompactU32(out, m.size_offset);
    }
    if (tables_mode) {
        writeCompactU32(out, uint32_t(tables_len));
        out.bytes(bytes + m.dht, tables_len);
    }
    writeCompactU32(out, uint32_t(scan_len));
    out.bytes(bytes + m.sos, scan_len);
    if (ctx.sent) {
        if (ctx.lossy)
            ctx.sent->lossless_sent.add_rect(rect);
        else
            ctx.sent->lossy_sent.add_rect(rect);
    }
    return true;
}

// ---- decoder ----

namespace {

// Presents header, tables and scan as one continuous stream without joining them in memory. pub is
// first for the casts in the callbacks.
struct source_mgr {
    jpeg_source_mgr pub;
    const uint8_t *parts[3];
    uint64_t sizes[3];
    int stage;  // next part to deliver
};

void src_init(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr d)
{
    auto *s = reinterpret_cast<source_mgr *>(d->src);
    // Empty parts are passed over, because returning TRUE with no bytes would break the library's
    // contract.
    while (s->stage < 3 && s->sizes[s->stage] == 0)
        ++s->stage;
    if (s->stage >= 3) {
        // The data ended before the image did: fail now instead of waiting
        // for bytes that belong to the next message.
        d->err->error_exit(reinterpret_cast<j_common_ptr>(d));
        return FALSE;
    }
    s->pub.next_input_byte = s->parts[s->stage];
    s->pub.bytes_in_buffer = s->sizes[s->stage];
    ++s->stage;
    return TRUE;
}

// A skip may cross parts: with 4 bytes left, skipping 10 takes those 4, loads the next part and
// takes 6 there. Running out of parts ends in the error jump, so the loop cannot spin.
void src_skip(j_decompress_ptr d, long count)
{
    auto *s = reinterpret_cast<source_mgr *>(d->src);
    while (count > 0) {
        if (s->pub.bytes_in_buffer == 0)
            src_fill(d);
        const long step = long(std::min<uint64_t>(uint64_t(count), s->pub.bytes_in_buffer));
        s->pub.next_input_byte += step;
        s->pub.bytes_in_buffer -= size_t(step);
        count -= step;
    }
}

void src_term(j_decompress_ptr) {}

} // namespace

// The kept buffers serve later rectangles that send mode 0; the once buffers hold mode 1 data, so
// that it does not overwrite the kept data.
struct jpeg_decompressor::impl {
    jpeg_decompress_struct info;
    jump_error error;
    source_mgr source;
    mem_buf kept_header, kept_tables, once_header, once_tables;
    uint64_t kept_header_size = 0, kept_tables_size = 0, once_header_size = 0, once_tables_size = 0;
    uint32_t kept_offset = 0;
    mem_buf rows;
    std::string patched;  // the header in use, with this rectangle's size
};

jpeg_decompressor::jpeg_decompressor() : m_impl(std::make_unique<impl>())
{
    impl &p = *m_impl;
    std::memset(&p.info, 0, sizeof p.info);
    p.info.err = jpeg_std_error(&p.error.mgr);
    p.error.mgr.error_exit = jump_exit;
    p.error.mgr.output_message = quiet_output;
    if (setjmp(p.error.jump))
        throw mirn::exception("JPEG decode failed");
    jpeg_create_decompress(&p.info);
    std::memset(&p.source, 0, sizeof p.source);
    p.source.pub.init_source = src_init;
    p.source.pub.fill_input_buffer = src_fill;
    p.source.pub.skip_input_data = src_skip;
    p.source.pub.resync_to_restart = jpeg_resync_to_restart;
    p.source.pub.term_source = src_term;
    p.info.src = &p.source.pub;
}

jpeg_decompressor::~jpeg_decompressor() { jpeg_destroy_decompress(&m_impl->info); }

namespace {

void read_segment(stream_in &in, mem_buf &buffer, uint64_t &size)
{
    const uint32_t length = readCompactU32(in);
    // Checked before ensure, so an overlong length fails at once instead of waiting for its bytes.
    if (length > jpeg_decompressor::max_segment)
        throw mirn::exception("JPEG decode failed - segment too long");
    in.ensure(length);
    // The buffer only grows, so its own size is not the segment's: after 600 bytes and then 200 it
    // still holds at least 600, and size says 200.
    if (buffer.size() < length)
        buffer.resize(length);
    if (length)
        std::memcpy(buffer.data(), in.pos, length);
    in.pos += length;
    size = length;
}

// 0: done; 1: library error; 2: wrong dimensions.
int run_decompress(jpeg_decompress_struct *d, jump_error *e, const Rect *rect, mem_buf *rows,
                   const jpeg_decompressor::put_fn *put)
{
    if (setjmp(e->jump)) {
        jpeg_abort_decompress(d);
        return 1;
    }
    jpeg_read_header(d, TRUE);
    // The library writes the fourth byte as opaque itself: frame pixels come
    // out whole in one pass.
    d->out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(d);
    // The rows below are sized from rect, so an image of another width would not fit them.
    if (int64_t(d->output_width) != rect->width || int64_t(d->output_height) != rect->height) {
        jpeg_abort_decompress(d);
        return 2;
    }
    const uint64_t row_bytes = uint64_t(rect->width) * 4;
    if (rows->size() < row_bytes * 16)
        rows->resize(row_bytes * 16);
    int32_t done = 0;
    while (done < rect->height) {
        const int32_t batch = std::min(16, rect->height - done);
        int32_t got = 0;
        // The library may return fewer rows than asked for, so the batch is filled in steps. A
        // height of 40 is delivered as 16, 16 and 8 rows; the buffer is reused, so put must be
        // finished with the pixels when it returns.
        while (got < batch) {
            JSAMPROW ptrs[16];
            for (int32_t i = 0; i < batch - got; ++i)
                ptrs[i] = rows->data() + uint64_t(got + i) * row_bytes;
            got += int32_t(jpeg_read_scanlines(d, ptrs, JDIMENSION(batch - got)));
        }
        (*put)(Rect{rect->x, rect->y + done, rect->width, batch}, rows->data(), int64_t(row_bytes));
        done += batch;
    }
    jpeg_finish_decompress(d);
    return 0;
}

} // namespace

// Reads the flags and the parts they announce in the order jpeg_write_rect sends them, and starts
// the library only when all have arrived. Pixels reach the caller through put in bands of up to 16
// rows.
void jpeg_decompressor::decode_rect(stream_in &in, const Rect &rect, const put_fn &put)
{
    impl &p = *m_impl;
    const uint8_t flags = in.u8();
    const uint32_t header_mode = flags & 3, tables_mode = (flags >> 2) & 3;
    const uint8_t *header = p.kept_header.data();
    uint64_t header_size = p.kept_header_size;
    if (header_mode == 2) {
        read_segment(in, p.kept_header, p.kept_header_size);
        // Fetched again because read_segment may have reallocated the buffer.
        header = p.kept_header.data();
        header_size = p.kept_header_size;
    } else if (header_mode == 1) {
        read_segment(in, p.once_header, p.once_header_size);
        header = p.once_header.data();
        header_size = p.once_header_size;
    }
    uint32_t offset = p.kept_offset;
    if (header_mode != 0) {
        offset = readCompactU32(in);
        p.kept_offset = offset;
    }
    const uint8_t *tables = p.kept_tables.data();
    uint64_t tables_size = p.kept_tables_size;
    // The tables come after the size offset; read them before touching the
    // header so that a rectangle still arriving leaves no trace.
    if (tables_mode == 2) {
        read_segment(in, p.kept_tables, p.kept_tables_size);
        tables = p.kept_tables.data();
        tables_size = p.kept_tables_size;
    } else if (tables_mode == 1) {
        read_segment(in, p.once_tables, p.once_tables_size);
        tables = p.once_tables.data();
        tables_size = p.once_tables_size;
    }
    const uint32_t scan_size = readCompactU32(in);
    // Negative sides are refused first, since the casts would turn them into huge limits. A 16x16
    // rectangle allows 4096 bytes on top of max_segment.
    if (rect.width < 0 || rect.height < 0 ||
        scan_size > uint64_t(rect.width) * uint64_t(rect.height) * 16 + max_segment)
        throw mirn::exception("JPEG decode failed - scan too long");
    in.ensure(scan_size);
    const uint8_t *scan = in.pos;
    in.pos += scan_size;

    // The size goes into a copy, so the kept header stays as received.
    p.patched.assign(reinterpret_cast<const char *>(header), header_size);
    if (offset == 0) {
        mirn::fmt_dbg("jpeg").fmt_verbose("decode failed - missing header");
    } else {
        if (offset < 2 || uint64_t(offset) + 4 > header_size)
            throw mirn::exception("JPEG decode failed - invalid header offset");
        // Big-endian, height before width: 300x200 is written as 00 C8 01 2C.
        p.patched[offset] = char(rect.height >> 8);
        p.patched[offset + 1] = char(rect.height);
        p.patched[offset + 2] = char(rect.width >> 8);
        p.patched[offset + 3] = char(rect.width);
    }
    source_mgr &s = p.source;
    // Taken only after patched has its final contents, as assigning to the string can move its
    // bytes.
    s.parts[0] = reinterpret_cast<const uint8_t *>(p.patched.data());
    s.sizes[0] = p.patched.size();
    s.parts[1] = tables;
    s.sizes[1] = tables_size;
    s.parts[2] = scan;
    s.sizes[2] = scan_size;
    s.stage = 0;
    // An empty buffer makes the library call src_fill for its first byte, which delivers part 0.
    s.pub.bytes_in_buffer = 0;
    s.pub.next_input_byte = nullptr;
    // A rectangle that failed part-way (its sink threw) leaves the library
    // mid-image; start every rectangle from a clean state.
    jpeg_abort_decompress(&p.info);
    const int result = run_decompress(&p.info, &p.error, &rect, &p.rows, &put);
    if (result == 2)
        throw mirn::exception("JPEG decode failed - invalid rectangle dimensions");
    if (result == 1)
        throw mirn::exception("JPEG decode failed");
}

} // namespace kvsc
