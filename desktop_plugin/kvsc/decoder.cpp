#include "decoder.h"

#include "protocol_log.h"
#include "desktop_driver.h"
#include "view_quality.h"
#include "zrle.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace kvsc {

namespace {
const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg l("kvsc_decoder");
    return l;
}
bool debug() { return protocol_log_on(log_bit::decoder); }

mirn_abi::Rect overlap(const mirn_abi::Rect &a, const mirn_abi::Rect &b)
{
    const int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int64_t right = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t bottom = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    if (right <= left || bottom <= top)
        return {0, 0, 0, 0};
    return {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

} // namespace

decoder::decoder(transport &owner) : m_transport(&owner)
{
    init_protocol_log();
    set_pixel_format("high_speed");
}

decoder::~decoder()
{
    *m_alive = nullptr;
    close();
}

void decoder::flush()
{
    stream_out_nb::flush();
    if (m_nb.size() == 0 || !m_transport)
        return;
    mirn::netbuf out;
    std::swap(out, m_nb);
    pos = nullptr;
    m_space = 0;
    m_sync = nullptr;
    m_transport->send(std::move(out));
}

void decoder::set_state(uint32_t state)
{
    m_state = state;
    if (m_transport)
        m_transport->state_changed(state);
}

void decoder::stop() { close(); }

void decoder::close()
{
    if (m_state == 6 && !m_transport)
        return;
    m_state = 6;
    transport *owner = std::exchange(m_transport, nullptr);
    if (owner) {
        try {
            owner->state_changed(6);
        } catch (...) {
        }
        log().fmt_verbose("broken");
    }
    m_back = 0;
    for (auto &f : m_frames) {
        if (f) {
            try {
                f->close();
            } catch (...) {
            }
            f.reset();
        }
    }
    if (owner) {
        try {
            owner->close();
        } catch (...) {
        }
    }
}

void decoder::receive(mirn::netbuf piece)
{
    if (m_state > 5)
        return;
    m_input.append(std::move(piece));
    try {
        for (;;) {
            stream_in_nb in(m_input);
            if (m_input.size() == 0)
                break;
            in.compact = m_state == 5 ? uint8_t(m_update_compact) : 0;
            step(in);
            in.commit();
        }
        flush();
    } catch (const incomplete &) {
        flush();
    } catch (const std::exception &e) {
        m_error = e.what();
        log().fmt_verbose("exception; proto_state:%1% update_left:%2% exc:%3%", m_state, m_rects_left, m_error);
        close();
    } catch (...) {
        m_error = "unknown";
        log().fmt_verbose("exception; proto_state:%1% update_left:%2%", m_state, m_rects_left);
        close();
    }
}

void decoder::check_size(int64_t width, int64_t height)
{
    if (width < 0 || height < 0 || width > max_side || height > max_side || width * height > max_pixels)
        throw mirn::exception("invalid desktop size");
}

bool decoder::step(stream_in_nb &in)
{
    switch (m_state) {
    case 0: {
        protocol_version server;
        read_protocol_version(in, server);
        const protocol_version chosen = choose_client_version(server);
        m_compact_allowed = version_is_compact(chosen);
        log().fmt_verbose("Server Protocol %1%.%2%", chosen.major, chosen.minor);
        write_protocol_version(*this, chosen);
        set_state(1);
        return true;
    }
    case 1: {
        const uint32_t count = in.u8();
        log().fmt_verbose("authCount=%1%", count);
        if (count == 0)
            throw mirn::exception("no auth scheme");
        in.ensure(count);
        bool valid = false;
        for (uint32_t i = 0; i < count; ++i)
            valid = in.u8() == 1 || valid;
        log().fmt_verbose("valid auth=%1%", valid ? 1 : 0);
        if (!valid)
            throw mirn::exception("unsupported auth scheme");
        u8(1);
        set_state(2);
        return true;
    }
    case 2: {
        const uint32_t result = read_u32(in);
        log().fmt_verbose("authResult=%1%", result);
        if (result != 0)
            throw mirn::exception("invalid authResult");
        u8(1);
        set_state(3);
        return true;
    }
    case 3: {
        server_init init;
        read_server_init(in, init);
        check_size(init.width, init.height);
        m_width = int32_t(init.width);
        m_height = int32_t(init.height);
        m_stream_format = init.format;
        m_server_name = init.name;
        m_transport->server_name(m_server_name);
        m_transport->desktop_size(m_width, m_height);
        report_focus_region();
        make_frame0();
        log().fmt_verbose("server [%1%] initialization received", m_server_name);
        log().fmt_verbose("framebuffer size: %1%x%2%", m_width, m_height);
        m_full_refresh = true;
        write_update_request(false);
        set_state(4);
        log().fmt_verbose("ready");
        return true;
    }
    case 4: {
        const uint8_t type = in.u8();
        switch (type) {
        case msg::framebuffer_update: {
            const uint32_t count = read_update_header(in, m_compact_allowed);
            if (count > 0x7FFFFFFF)
                throw mirn::exception("invalid update sizes");
            m_update_compact = in.compact != 0;
            m_rects_left = m_rects_in_update = int32_t(count);
            if (debug())
                log().fmt_verbose("frame buffer updates : %1% (%2%)", count, m_update_compact ? 1 : 0);
            if (count == 0) {
                // Nothing to present: ask again at once rather than waiting
                // for a confirmation that will not come.
                write_update_request(true);
                return true;
            }
            set_state(5);
            return true;
        }
        case msg::colour_map: {
            log().fmt_verbose("reading color map entries...");
            colour_map map;
            read_colour_map(in, m_compact_allowed, map);
            in.compact = 0;
            // Indices past the 256-entry table are read and dropped.
            for (size_t i = 0; i < map.colours.size(); ++i) {
                const uint64_t index = uint64_t(map.first) + i;
                if (index >= 256)
                    break;
                m_colours.entries[index][0] = uint16_t(map.colours[i].red);
                m_colours.entries[index][1] = uint16_t(map.colours[i].green);
                m_colours.entries[index][2] = uint16_t(map.colours[i].blue);
                m_colours.count = std::max<uint32_t>(m_colours.count, uint32_t(index + 1));
            }
            return true;
        }
        case msg::bell:
            log().fmt_verbose("bell");
            return true;
        case msg::server_cut_text: {
            cut_text text;
            // Above 2 MiB on the wire the connection ends ("cut text too long").
            read_cut_text(in, text, max_wire_cut_text);
            log().fmt_verbose("server cut text: %1% bytes", text.text.size());
            std::string utf8;
            // A text inflating past the clipboard bound is dropped, logged.
            if (convert_incoming_clipboard(text.text, m_unicode_clipboard, m_zip_clipboard && (text.flags & 1), utf8))
                m_transport->server_clipboard(utf8);
            return true;
        }
        case msg::console_a:
        case msg::console_b:
            read_console_buffer(in);
            return true;
        default:
            log().fmt_verbose("unknown message %1%", uint32_t(type));
            throw mirn::exception("unknown message");
        }
    }
    case 5:
        read_rect(in);
        return true;
    default:
        return false;
    }
}

int32_t decoder::signed_position(int32_t raw) const
{
    if (m_update_compact) {
        const uint32_t r = uint32_t(raw);
        const int64_t v = int64_t(r >> 1);
        return int32_t((r & 1) ? -v : v);
    }
    return int32_t(int16_t(uint16_t(raw)));
}

void decoder::check_update_rect(const rect_header &h) const
{
    // The header's fields are unsigned on the wire; a compact one can carry
    // up to 2^32 - 1, so the sums are taken in 64 bits.
    if (uint64_t(uint32_t(h.x)) + uint32_t(h.width) > uint64_t(std::max(m_width, 0)) ||
        uint64_t(uint32_t(h.y)) + uint32_t(h.height) > uint64_t(std::max(m_height, 0)))
        throw mirn::exception("invalid update sizes");
}

mirn_abi::image_frame_ifc &decoder::frame()
{
    if (!m_frames[m_back])
        throw 1;
    return *m_frames[m_back].get();
}

void decoder::raw_rect(stream_in &in, const rect_header &h)
{
    check_update_rect(h);
    const uint32_t bytes = m_stream_format.bits_per_pixel / 8;
    if (bytes != 1 && bytes != 2 && bytes != 4)
        throw mirn::exception("invalid pixel format");
    const uint64_t total = uint64_t(h.width) * uint64_t(h.height) * bytes;
    // The whole rectangle must be here before the frame is touched, so a
    // rectangle split over pieces is drawn once.
    in.ensure(total);
    const pending_colour_map *map = m_stream_format.true_colour ? nullptr : &m_colours;
    const int32_t batch = raw_batch_rows(std::max(h.width, 1));
    std::vector<uint32_t> row(size_t(h.width) * size_t(std::min(batch, std::max(h.height, 1))));
    for (int32_t y = 0; y < h.height; y += batch) {
        const int32_t rows = std::min(batch, h.height - y);
        for (size_t i = 0; i < size_t(h.width) * size_t(rows); ++i) {
            row[i] = widen_pixel(m_stream_format, map, in.pos);
            in.pos += bytes;
        }
        frame().put_pixels({h.x, h.y + y, h.width, rows}, row.data(), int64_t(h.width) * 4);
    }
}

void decoder::read_rect(stream_in_nb &in)
{
    rect_header h;
    read_rect_header(in, h);
    if (debug())
        log().fmt_verbose("rect %1% enc %2% comp %3% %4%,%5%,%6%,%7%", m_rects_left, encoding_name(h.encoding),
                          m_update_compact ? 1 : 0, h.x, h.y, h.width, h.height);
    switch (h.encoding) {
    case encoding::raw:
        raw_rect(in, h);
        break;
    case encoding::copy_rect: {
        copy_source source;
        read_copy_source(in, source);
        check_update_rect(h);
        // The source must lie inside the frame as well: the host copies
        // from it without checking.
        rect_header from = h;
        from.x = int32_t(source.x);
        from.y = int32_t(source.y);
        check_update_rect(from);
        frame().copy_rect({h.x, h.y, h.width, h.height}, {from.x, from.y});
        break;
    }
    case encoding::hextile:
        check_update_rect(h);
        throw mirn::exception("ZADI");
    case encoding::zrle: {
        check_update_rect(h);
        const Rect rect{h.x, h.y, h.width, h.height};
        mirn_abi::image_frame_ifc &target = frame();
        zrle_sink sink;
        sink.fill = [&](const Rect &r, uint32_t colour) {
            std::vector<uint32_t> px(size_t(r.width) * size_t(r.height), colour);
            target.put_pixels(r, px.data(), int64_t(r.width) * 4);
        };
        sink.put = [&](const Rect &r, const uint32_t *px, int64_t stride) {
            target.put_pixels(r, px, stride);
        };
        zrle_decode(in, m_zrle, m_stream_format, rect, sink);
        break;
    }
    case encoding::update_options: {
        const uint32_t bits = uint32_t(h.x);
        log().fmt_verbose("update options: %1%", bits);
        // A new encoder and every refresh restart the deflate stream: the
        // next ZRLE rectangle opens a fresh inflate stream to match.
        if (bits & 2)
            m_zrle = mirn::refc_obj<stream_decompress>();
        const uint32_t v = (bits >> 2) & 3;
        if (v) {
            m_black = v != 2;
            m_transport->black_screen(m_black);
        }
        if ((bits & 16) && h.height >= 1 && h.height <= 7)
            m_transport->desktop_driver(uint32_t(h.height));
        if (bits & 32) {
            log().fmt_verbose("zip clipboard enabled");
            m_zip_clipboard = true;
        }
        break;
    }
    case encoding::focus_rect: {
        const int32_t x = signed_position(h.x), y = signed_position(h.y);
        if (x == 0 && h.width == 1 && h.height == 1) {
            m_paused = true;
            log().fmt_verbose("pausing stream");
        } else {
            if (m_paused) {
                m_paused = false;
                log().fmt_verbose("resuming stream");
            }
            m_focus = (x == 0 && h.width == 0 && h.height == 0) ? mirn_abi::Rect{0, 0, -1, -1}
                                                                : mirn_abi::Rect{x, y, h.width, h.height};
        }
        report_focus_region();
        break;
    }
    case encoding::pixel_format: {
        pixel_format format;
        read_pixel_format(in, format);
        m_format_announced = true;
        if (format == m_stream_format)
            log().fmt_verbose("pixel format same");
        else
            m_stream_format = format;
        break;
    }
    case encoding::desktop_size:
        desktop_size_rect(h);
        break;
    case encoding::cursor_pos:
        break;
    case encoding::cursor:
        cursor_rect(in, h);
        break;
    case encoding::back_buffer:
        back_buffer_rect(in, h);
        break;
    case encoding::jpg: {
        check_update_rect(h);
        mirn_abi::image_frame_ifc &target = frame();
        m_jpeg.decode_rect(in, Rect{h.x, h.y, h.width, h.height},
                           [&](const Rect &r, const uint8_t *px, int64_t stride) {
                               target.put_pixels(r, reinterpret_cast<const uint32_t *>(px), stride);
                           });
        break;
    }
    case encoding::accept_encodings: {
        const uint32_t count = read_u16(in);
        // Each entry takes at least one byte: wait for them all first.
        in.ensure(count);
        log().fmt_verbose("streamer encodings:");
        for (uint32_t i = 0; i < count; ++i)
            log().fmt_verbose("   %1%", encoding_name(int32_t(readCompactU32(in))));
        break;
    }
    case encoding::unicode_keys:
    case encoding::unicode_keys_alt:
        m_unicode_keys = (h.x & 1) != 0;
        m_unicode_clipboard = (h.y & 1) != 0;
        log().fmt_verbose("unicode keys: %1%", m_unicode_keys ? "enabled" : "disabled");
        log().fmt_verbose("unicode clipboard: %1%", m_unicode_clipboard ? "enabled" : "disabled");
        break;
    default:
        throw mirn::exception("unsupported encoding type");
    }
    if (--m_rects_left <= 0)
        end_update();
}

void decoder::back_buffer_rect(stream_in &in, const rect_header &h)
{
    for (int32_t index : {h.x, h.y})
        if (index != 0 && index != 1) {
            log().fmt_verbose("unsupported backbuffer idx: %1%", uint32_t(index));
            throw mirn::exception("unsupported backbuffer idx");
        }
    m_back = h.x;
    if (!m_frames[m_back]) {
        m_frames[m_back] = m_transport->create_frame(m_width, m_height, uint32_t(m_back));
        init_frame(m_frames[m_back]);
    }
    if (debug())
        log().fmt_verbose("backbuffer items %1%", uint32_t(h.width));
    // Each item is at least four bytes: wait for all before copying any, so
    // a split rectangle is applied once.
    const uint64_t items = uint32_t(h.width);
    in.ensure(items * 4);
    for (uint64_t i = 0; i < items; ++i) {
        rect_header item;
        item.x = int32_t(read_u16(in));
        item.y = int32_t(read_u16(in));
        item.width = int32_t(read_u16(in));
        item.height = int32_t(read_u16(in));
        if (h.x != h.y && m_frames[h.y]) {
            check_update_rect(item);
            frame().copy_from({item.x, item.y, item.width, item.height}, m_frames[h.y].get());
        }
    }
    if (h.height == 0)
        m_rects_left = 1;
}

void decoder::cursor_rect(stream_in &in, const rect_header &h)
{
    // Sizes in 64 bits: a compact field can carry 2^32 - 1.
    const uint64_t w = uint32_t(h.width), ht = uint32_t(h.height);
    if (w > max_cursor_side || ht > max_cursor_side)
        throw mirn::exception("invalid cursor size");
    const uint32_t bytes = m_stream_format.bits_per_pixel / 8;
    if (bytes != 1 && bytes != 2 && bytes != 4)
        throw mirn::exception("invalid pixel format");
    const uint64_t row_mask = (w + 7) / 8;
    in.ensure(w * ht * bytes + row_mask * ht);
    const uint8_t *mask = in.pos + w * ht * bytes;
    if (std::all_of(mask, mask + row_mask * ht, [](uint8_t b) { return b == 0; })) {
        // Nothing visible: the cursor stays as it was.
        in.pos += w * ht * bytes + row_mask * ht;
        return;
    }
    const pending_colour_map *map = m_stream_format.true_colour ? nullptr : &m_colours;
    std::vector<uint32_t> pixels(size_t(w * ht));
    for (auto &p : pixels) {
        p = widen_pixel(m_stream_format, map, in.pos) & 0xFFFFFF;
        in.pos += bytes;
    }
    // One mask bit per pixel, most significant first, rows on byte starts:
    // a set bit makes the pixel opaque.
    for (uint64_t y = 0; y < ht; ++y)
        for (uint64_t x = 0; x < w; ++x)
            if (in.pos[y * row_mask + x / 8] & (0x80 >> (x % 8)))
                pixels[size_t(y * w + x)] |= 0xFF000000;
    in.pos += row_mask * ht;
    const mirn_abi::Point hotspot{signed_position(h.x), signed_position(h.y)};
    if (m_cursor_known && hotspot.x == m_cursor_hotspot.x && hotspot.y == m_cursor_hotspot.y &&
        m_cursor_width == int32_t(w) && m_cursor_pixels == pixels) {
        m_same_cursor = true;
        return;
    }
    m_cursor_known = true;
    m_cursor_hotspot = hotspot;
    m_cursor_width = int32_t(w);
    m_cursor_pixels = std::move(pixels);
    if (m_frames[0] && m_frames[0]->version() >= 4)
        m_frames[0]->set_cursor(int32_t(w), int32_t(ht), hotspot, m_cursor_pixels.data());
}

void decoder::desktop_size_rect(const rect_header &h)
{
    log().fmt_verbose("desktop changed size: %1%.%2%", h.width, h.height);
    if (h.width == m_width && h.height == m_height) {
        log().fmt_verbose("sizes same - ignoring");
        return;
    }
    check_size(uint32_t(h.width), uint32_t(h.height));
    m_width = h.width;
    m_height = h.height;
    m_transport->desktop_size(m_width, m_height);
    mirn_abi::frame_handle old = m_frames[0];
    for (auto &f : m_frames) {
        if (f) {
            try {
                f->close();
            } catch (...) {
            }
            f.reset();
        }
    }
    report_focus_region();
    make_frame0();
}

void decoder::init_frame(const mirn_abi::frame_handle &f)
{
    if (f && f->version() >= 3)
        f->set_cursor_hidden(false);
}

void decoder::make_frame0()
{
    m_frames[0] = m_transport->create_frame(m_width, m_height, 0);
    init_frame(m_frames[0]);
}

namespace {
// Handed to the host with each presented frame; its first presented() or
// its last release, whichever comes first, tells the decoder the frame is
// done. It outlives a decoder safely through the shared liveness token.
class frame_presented final : public mirn_abi::image_frame_presented {
public:
    explicit frame_presented(std::shared_ptr<decoder *> owner) : m_owner(std::move(owner)) {}
    int32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
    int32_t Release() override
    {
        const int32_t left = m_refs.fetch_sub(1) - 1;
        if (left == 0)
            destroy();
        return left;
    }
    void presented() override { done(); }
    void destroy() override
    {
        done();
        delete this;
    }

private:
    void done()
    {
        if (std::exchange(m_done, true))
            return;
        if (decoder *d = *m_owner)
            d->presented();
    }
    std::shared_ptr<decoder *> m_owner;
    std::atomic<int32_t> m_refs{0};
    bool m_done = false;
};
} // namespace

void decoder::end_update()
{
    set_state(4);
    if (debug())
        log().fmt_verbose("done");
    if (std::exchange(m_same_cursor, false) && m_rects_in_update == 1) {
        // An update that brought only the cursor already shown: nothing to
        // present; the owner's timer asks again after the back-off.
        m_throttle = std::min(m_throttle + 1, 10);
        return;
    }
    m_throttle = 0;
    ++m_in_flight;
    mirn_abi::refc_obj<mirn_abi::image_frame_presented> callback(new frame_presented(m_alive));
    frame().present(callback.get());
}

void decoder::presented()
{
    if (m_state > 5 || m_in_flight <= 0)
        return;
    --m_in_flight;
    if (m_in_flight < 2) {
        write_update_request(true);
        flush();
    }
}

void decoder::send_clipboard(const std::string &utf8)
{
    if (m_state != 4 && m_state != 5)
        return;
    cut_text text;
    text.text = prepare_outgoing_clipboard(utf8, m_unicode_clipboard, m_zip_clipboard);
    text.flags = m_zip_clipboard ? 1 : 0;
    write_cut_text(*this, text);
    flush();
}

bool decoder::set_pixel_format(const std::string &preset_id)
{
    const view_quality_preset *preset = find_view_quality(preset_id);
    if (!preset)
        return false;
    log().fmt_verbose("pixel_req:%1%", preset_id);
    m_requested_format = preset->format();
    m_encoding_to_announce = preset->encoding;
    m_jpeg_level = preset->jpeg_level;
    m_jpeg_dual = preset->jpeg_level ? preset->dual : 0;
    if (m_state == 4 || m_state == 5) {
        write_update_request(false);
        flush();
    }
    return true;
}

std::vector<int32_t> decoder::encoding_list(uint32_t preferred)
{
    std::vector<int32_t> list = {encoding::cursor,           encoding::desktop_size,     encoding::focus_rect,
                                 encoding::pixel_format,     encoding::update_options,   encoding::unicode_clipboard,
                                 encoding::zip_clipboard,    encoding::accept_encodings, encoding::back_buffer,
                                 encoding::unicode_keys,     encoding::copy_rect};
    if (preferred)
        list.push_back(int32_t(preferred));
    if (preferred == uint32_t(encoding::jpg))
        list.push_back(encoding::zrle);
    else {
        list.push_back(encoding::jpg);
        if (preferred != uint32_t(encoding::zrle))
            list.push_back(encoding::zrle);
    }
    return list;
}

void decoder::write_update_request(bool incremental)
{
    if (m_requested_format.bits_per_pixel != 0) {
        log().fmt_verbose("new pf:%1%", m_requested_format.bits_per_pixel);
        // A server that never announces its format switches silently.
        if (!m_format_announced)
            m_stream_format = m_requested_format;
        write_set_pixel_format(*this, m_requested_format);
        m_requested_format.bits_per_pixel = 0;
        m_full_refresh = true;
    }
    if (m_encoding_to_announce != 0) {
        log().fmt_verbose("new encodings:%1%", m_encoding_to_announce);
        write_set_encodings(*this, encoding_list(m_encoding_to_announce));
        m_encoding_to_announce = 0;
        m_full_refresh = true;
    }
    update_request request;
    request.jpeg_level = uint8_t(m_jpeg_level);
    request.lossy = uint8_t(m_jpeg_dual);
    request.incremental = (incremental && !m_full_refresh) ? 1 : 0;
    m_full_refresh = false;
    request.width = std::max(m_width, 0);
    request.height = std::max(m_height, 0);
    kvsc::write_update_request(*this, request);
}

void decoder::report_focus_region()
{
    mirn_abi::Rect region{0, 0, m_width, m_height};
    if (m_view.width >= 0 && m_view.height >= 0)
        region = overlap(region, m_view);
    if (m_focus.width >= 0 && m_focus.height >= 0)
        region = overlap(region, m_focus);
    m_reported_focus = region;
    if (m_transport)
        m_transport->focus_region(region);
}

} // namespace kvsc
