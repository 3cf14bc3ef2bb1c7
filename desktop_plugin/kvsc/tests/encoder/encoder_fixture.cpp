/*
 * Captures the encoder's log lines and plays a strict viewer that turns the encoder's bytes into a
 * picture. A log filter appends lines to one process-wide list under a mutex, and the capture
 * object reads copies of that list. The viewer buffers what it is fed and walks through the
 * handshake states 0 to 3 before it takes messages in state 4. Rectangles are written straight
 * into the picture, while size, pixel format and inflate state carry over from one update to the
 * next. A breach of the protocol throws out of feed, so the test that fed the bytes fails.
 */
#include "encoder_fixture.h"

#include <kvsc/pixel_translator.h>

#include <mirn-rpt/core/exception.h>

#include <cstring>

namespace kvsc_test {

using namespace kvsc;

namespace {
// Never destroyed: an encoder's worker thread can still log while the test
// program exits, after the static destructors ran.
std::mutex &log_mutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}
std::vector<std::string> &captured_lines()
{
    static std::vector<std::string> *v = new std::vector<std::string>;
    return *v;
}
int capture(const char *line, size_t n)
{
    // The encoder logs from its worker thread while the test reads the list, so both sides take
    // this lock.
    std::lock_guard<std::mutex> l(log_mutex());
    captured_lines().emplace_back(line, n);
    return 1;
}
} // namespace

log_capture::log_capture()
{
    {
        // Captures share one list. A new one empties it before it sets the filter, so lines left
        // by an earlier test are not counted. Two alive at once would mix their lines, and the
        // first to be destroyed would end the capture for both.
        std::lock_guard<std::mutex> l(log_mutex());
        captured_lines().clear();
    }
    mirn::errlog::set_log_filter(capture);
}
log_capture::~log_capture() { mirn::errlog::set_log_filter(nullptr); }
std::vector<std::string> log_capture::lines() const
{
    std::lock_guard<std::mutex> l(log_mutex());
    return captured_lines();
}
bool log_capture::has(const std::string &f) const { return count(f) > 0; }
// Counts lines, not occurrences: a line that holds the fragment twice adds one. It works on a
// copy, so lines logged meanwhile are not in the result.
size_t log_capture::count(const std::string &f) const
{
    size_t n = 0;
    for (const std::string &line : lines())
        n += line.find(f) != std::string::npos;
    return n;
}

// Bytes may be cut anywhere, even inside a rectangle. The loop reads one message at a time from
// the front of the buffer until a read runs short, and the rest waits for the next call. Handshake
// stages and cut texts are consumed too but add nothing to the result.
int mini_viewer::feed(const std::string &bytes)
{
    m_buffer += bytes;
    int updates = 0;
    for (;;) {
        stream_in_mem in(m_buffer.data(), m_buffer.size());
        const uint64_t before = in.available();
        bool update = false;
        try {
            update = read_one(in);
        } catch (const incomplete &) {
            // Nothing has been erased and m_state moves on only after a whole stage was read, so
            // the next call starts the same message again from its first byte.
            return updates;
        }
        m_buffer.erase(0, before - in.available());
        updates += update;
        if (m_buffer.empty())
            return updates;
    }
}

// Reads one handshake stage or one message. True is returned for a framebuffer update alone.
bool mini_viewer::read_one(stream_in &in)
{
    switch (m_state) {
    case 0: {
        protocol_version v;
        read_protocol_version(in, v);
        if (v.major != 3 || v.minor != 9)
            throw mirn::exception("viewer: bad version");
        m_state = 1;
        return false;
    }
    case 1: {
        const uint8_t n = in.u8();
        in.ensure(n);
        in.skip(n);
        m_state = 2;
        return false;
    }
    case 2:
        if (read_u32(in) != 0)
            throw mirn::exception("viewer: refused");
        m_state = 3;
        return false;
    case 3: {
        server_init init;
        read_server_init(in, init);
        width = int32_t(init.width);
        height = int32_t(init.height);
        format = init.format;
        // Pixels that no rectangle has covered yet stay 0, so an area the encoder forgot shows up
        // in a comparison.
        picture.assign(size_t(width) * height, 0);
        m_state = 4;
        handshake_done = true;
        return false;
    }
    default:
        break;
    }
    const uint8_t type = in.u8();
    if (type == msg::server_cut_text) {
        cut_text c;
        read_cut_text(in, c, 1u << 24);
        cut_texts.push_back(c.text);
        return false;
    }
    if (type != msg::framebuffer_update)
        throw mirn::exception("viewer: unknown message " + std::to_string(type));
    in.compact = 0;
    const uint32_t count = read_update_header(in, m_compact);
    // Holds the rectangles of the latest update, pseudo-encodings included, in the order sent;
    // encodings_seen keeps adding up instead.
    last_rects.clear();
    for (uint32_t i = 0; i < count; ++i) {
        rect_header h;
        read_rect_header(in, h);
        last_rects.push_back(h);
        encodings_seen.insert(h.encoding);
        const Rect r{h.x, h.y, h.width, h.height};
        // Called by the cases that write pixels, not by the pseudo-encodings, whose header fields
        // can hold other things, such as flags. The sums are made in 64 bits so that a huge x plus
        // width cannot wrap past the check.
        auto inside = [&] {
            if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 || int64_t(r.x) + r.width > width ||
                int64_t(r.y) + r.height > height)
                throw mirn::exception("viewer: rectangle outside the framebuffer");
        };
        switch (h.encoding) {
        case encoding::raw: {
            inside();
            if (format.bits_per_pixel != 32)
                throw mirn::exception("viewer: raw pixels other than 32 bits");
            const uint64_t bytes = uint64_t(r.width) * uint64_t(r.height) * 4;
            in.ensure(bytes);
            std::vector<uint32_t> row(size_t(r.width));
            for (int32_t y = 0; y < r.height; ++y) {
                in.bytes(row.data(), uint64_t(r.width) * 4);
                std::memcpy(&picture[size_t(r.y + y) * width + r.x], row.data(), size_t(r.width) * 4);
            }
            break;
        }
        case encoding::copy_rect: {
            inside();
            copy_source s;
            read_copy_source(in, s);
            // Source and target may overlap. Moving a block one pixel to the right within the same
            // picture would read pixels just overwritten, so the source is taken from a copy.
            std::vector<uint32_t> copy(picture);
            for (int32_t y = 0; y < r.height; ++y)
                for (int32_t x = 0; x < r.width; ++x)
                    picture[size_t(r.y + y) * width + r.x + x] = copy[size_t(s.y + y) * width + s.x + x];
            break;
        }
        case encoding::zrle: {
            inside();
            zrle_sink sink;
            sink.fill = [&](const Rect &t, uint32_t c) {
                for (int32_t y = t.y; y < t.y + t.height; ++y)
                    for (int32_t x = t.x; x < t.x + t.width; ++x)
                        picture[size_t(y) * width + x] = c;
            };
            sink.put = [&](const Rect &t, const uint32_t *p, int64_t stride) {
                // The stride counts bytes but p points to 32-bit pixels, hence the division by 4.
                // The JPG case below has a byte pointer and uses its stride as it is.
                for (int32_t y = 0; y < t.height; ++y)
                    std::memcpy(&picture[size_t(t.y + y) * width + t.x], p + y * (stride / 4), size_t(t.width) * 4);
            };
            // m_inflate lives as long as the viewer, because one deflate stream runs on through
            // successive rectangles until the options announce a restart.
            zrle_decode(in, m_inflate, format, r, sink);
            break;
        }
        case encoding::jpg:
            inside();
            m_jpeg.decode_rect(in, r, [&](const Rect &b, const uint8_t *p, int64_t stride) {
                for (int32_t y = 0; y < b.height; ++y)
                    std::memcpy(&picture[size_t(b.y + y) * width + b.x], p + y * stride, size_t(b.width) * 4);
            });
            break;
        case encoding::update_options:
            // The flags travel in the position fields: x is the low half and y the high half. With
            // x = 2 and y = 1 the value is 0x10002, and bit 0x2 is set.
            last_options = uint32_t(h.x) | uint32_t(h.y) << 16;
            // The encoder restarted deflate: a new stream follows.
            if (last_options & 0x2)
                m_inflate.reset();
            break;
        case encoding::pixel_format:
            read_pixel_format(in, format);
            break;
        case encoding::desktop_size:
            // The later rectangles of the same update are checked against the new size, and the
            // old picture is dropped.
            width = h.width;
            height = h.height;
            picture.assign(size_t(width) * height, 0);
            break;
        case encoding::unicode_keys:
        case encoding::cursor_pos:
        case encoding::focus_rect:
            break;
        case encoding::cursor: {
            // Colour pixels followed by a mask of one bit a pixel, its rows padded to whole bytes.
            // A 3 x 3 cursor at 32 bits takes 36 + 3 = 39 bytes.
            const uint64_t bytes = uint64_t(h.width) * h.height * (format.bits_per_pixel / 8) +
                                   uint64_t((h.width + 7) / 8) * h.height;
            in.ensure(bytes);
            in.skip(bytes);
            break;
        }
        default:
            // The length of an unknown rectangle is unknown too, so the rest of the stream could
            // not be found.
            throw mirn::exception("viewer: unexpected encoding " + std::to_string(h.encoding));
        }
    }
    return true;
}

} // namespace kvsc_test
