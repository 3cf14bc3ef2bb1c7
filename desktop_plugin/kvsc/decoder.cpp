#include "decoder.h"

#include "decoder_input.h"
#include "protocol_log.h"
#include "desktop_driver.h"
#include "view_quality.h"
#include "zrle.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace kvsc {

namespace {
const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg l("kvsc_decoder");
    return l;
}
const mirn::fmt_dbg &request_log()
{
    static const mirn::fmt_dbg l("decoder");
    return l;
}
bool debug() { return protocol_log_on(log_bit::decoder); }
std::string hex_text(uint32_t v)
{
    char text[12];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

flag::item annotation_flag("2018-07-17 enable annotation tools when remote desktop control is disabled", false);
flag::item invalid_size_flag("2018-03-27 stop view when desktop size is invalid", false);
flag::item focus_clipboard_flag("2018-03-12 switch clipboard on focus switch", false);
flag::item focus_status_flag("2018-03-19 send viewer focus status", false);

mirn_abi::Rect overlap(const mirn_abi::Rect &a, const mirn_abi::Rect &b)
{
    const int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int64_t right = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
    const int64_t bottom = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
    if (right <= left || bottom <= top)
        return {0, 0, 0, 0};
    return {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
}

bool inside(const mirn_abi::Rect &inner, const mirn_abi::Rect &outer)
{
    return inner.x >= outer.x && inner.y >= outer.y &&
           int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
           int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}

// UTF-8 into code points; a malformed sequence gives U+FFFD per byte.
std::vector<uint32_t> code_points(const std::string &utf8)
{
    std::vector<uint32_t> out;
    const auto *p = reinterpret_cast<const uint8_t *>(utf8.data());
    const size_t n = utf8.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Handed to the host with each presented frame: its first presented() and
// its last release tell the decoder how long the frame took to show.
class frame_presented final : public mirn_abi::image_frame_presented {
public:
    // now_ms: the time the frame is handed to the host.
    frame_presented(mirn::refc_obj<decoder> owner, int64_t now_ms) : m_owner(std::move(owner)), m_time(now_ms) {}
    int32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
    int32_t Release() override
    {
        const int32_t left = m_refs.fetch_sub(1) - 1;
        if (left == 0)
            destroy();
        return left;
    }
    void presented() override
    {
        if (m_presented.exchange(true))
            return;
        const int64_t now = mirn::relative_time();
        const int64_t took = now - m_time.exchange(now);
        m_owner.raw()->add_stat(decoder_stats::render_times, uint64_t(std::max<int64_t>(took, 0)), now);
    }
    void destroy() override
    {
        const int64_t now = mirn::relative_time();
        const int64_t took = std::max<int64_t>(now - m_time, 0);
        m_owner.raw()->add_stat(m_presented ? decoder_stats::present_times : decoder_stats::render_times,
                                uint64_t(took), now);
        delete this;
    }

private:
    mirn::refc_obj<decoder> m_owner;  // held until destroy, so calls go through the plain pointer
    std::atomic<int32_t> m_refs{0};
    std::atomic<int64_t> m_time;
    std::atomic<bool> m_presented{false};
};

} // namespace

const char *const decoder::typing_notice = "Clipboard text must be less than 1000 characters.";
const char *const decoder::clipboard_notice =
    "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.";

mirn::refc_obj<decoder> decoder::create(transport &owner, const mirn::executor &underlying)
{
    return mirn::refc_obj<decoder>(new decoder(owner, underlying));
}

decoder::decoder(transport &owner, const mirn::executor &underlying)
    : m_exec(underlying), m_transport(&owner), m_update_clock(mirn::relative_time())
{
    init_protocol_log();
    m_requested_format.bits_per_pixel = 0;
    m_encoding_to_announce = 16;
    apply_preset("high_speed");
    m_keyboard_mode = 1;
    report_unicode_state();
    m_transport->clipboard_state(true);
    m_transport->control_state(true);
    m_transport->black_screen(false);
    m_transport->desktop_driver(0);
}

decoder::~decoder() { close(); }

template <class F>
void decoder::post(F &&body)
{
    // The handle keeps the decoder alive until the body has run; the calls
    // go through the plain pointer, not through a counted call each.
    m_exec.post([self = mirn::refc_obj<decoder>(this), b = std::forward<F>(body)]() mutable {
        decoder &d = *self.raw();
        d.m_stamp_valid = false;
        b();
        d.commit_stats();
    });
}

void decoder::post_after(int64_t ms, std::function<void()> body)
{
    mirn::schedule_task_executor(mirn::relative_time() + ms, mirn::task_at, m_exec,
                                 mirn::runnable::make([self = mirn::refc_obj<decoder>(this), b = std::move(body)] {
                                     decoder &d = *self.raw();
                                     d.m_stamp_valid = false;
                                     b();
                                     d.commit_stats();
                                 }));
}

int64_t decoder::stamp()
{
    m_stamp = mirn::relative_time();
    m_stamp_valid = true;
    return m_stamp;
}

void decoder::note_stat(decoder_stats which, uint64_t value, int64_t at_ms)
{
    if (m_pending_count == std::size(m_pending))
        commit_stats();
    m_pending[m_pending_count++] = {which, value, at_ms};
}

void decoder::commit_stats()
{
    if (m_pending_count == 0)
        return;
    // Samples without a time of their own get the body's latest reading: a
    // few microseconds off, inside windows of 200 ms buckets.
    const int64_t now = m_stamp_valid ? m_stamp : stamp();
    for (size_t i = 0; i < m_pending_count; ++i)
        if (m_pending[i].at_ms < 0)
            m_pending[i].at_ms = now;
    m_stats.add_all(m_pending, m_pending_count);
    m_pending_count = 0;
}

void decoder::run_on_executor(std::function<void()> fn) { post(std::move(fn)); }

mirn_abi::input_event_ifc *decoder::input_proxy() const { return m_proxy.raw(); }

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
    send_now(std::move(out));
}

void decoder::send_now(mirn::netbuf bytes)
{
    if (!m_transport || bytes.size() == 0)
        return;
    note_stat(decoder_stats::send_bytes, bytes.size());
    m_transport->send(std::move(bytes));
}

void decoder::set_state(uint32_t state)
{
    m_state = state;
    if (m_transport)
        m_transport->state_changed(state);
}

void decoder::stop()
{
    post([this] { close(); });
}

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
    }
    if (m_frames[0] && m_frames[0]->version() >= 3) {
        m_cursor_hidden_sent = true;
        m_frames[0]->set_cursor_hidden(true);
    }
    if (owner)
        log().fmt_verbose("broken");
    m_software_cursor = false;
    m_cursor_drawn = false;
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
    if (m_proxy) {
        m_proxy->detach();
        m_proxy.reset();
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
    post([this, p = std::move(piece)]() mutable { process_input(std::move(p)); });
}

void decoder::process_input(mirn::netbuf piece)
{
    if (m_state > 5)
        return;
    note_stat(decoder_stats::received_bytes, piece.size());
    // Usually nothing is left over from the last piece: the piece becomes
    // the input as it is, else its chunks move to the end.
    if (m_input.empty())
        m_input.swap(piece);
    else
        m_input.append_move(piece);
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

void decoder::bug_check(const char *text)
{
    if (!std::exchange(m_bug_reported, true) || debug())
        log().fmt_verbose("bug check: %1%", text);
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
        if (m_requested_format == m_stream_format)
            log().fmt_verbose("server pixel format same");
        try {
            m_clipboard = create_clipboard_driver();
        } catch (...) {
            m_clipboard.reset();
        }
        m_full_refresh = true;
        write_requests(*this);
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
            const int64_t now = stamp();
            note_stat(decoder_stats::update_waits, uint64_t(std::max<int64_t>(now - m_update_clock, 0)), now);
            note_stat(decoder_stats::fps, 1, now);
            m_update_clock = now;
            m_update_wanted = false;
            if (count == 0) {
                // Nothing to present, so no confirmation will come: ask
                // again a little later.
                set_state(4);
                post_after(100, [this] { on_update_timer(); });
                return true;
            }
            set_state(5);
            if (m_draw_options) {
                // One engine a thread: decoders of several viewers may run at once.
                static thread_local std::minstd_rand rng{uint32_t(mirn::relative_time())};
                m_outline_colour = uint32_t(rng()) | 0xFF000000;
            }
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
            if (!m_clipboard_enabled || !m_input_allowed)
                return true;
            std::string utf8;
            // A text inflating past the clipboard bound is dropped, logged.
            if (convert_incoming_clipboard(text.text, m_unicode_clipboard, m_zip_clipboard && (text.flags & 1),
                                           utf8)) {
                m_transport->server_clipboard(utf8);
                m_server_clipboard = std::move(utf8);
                m_server_to_apply = true;
                apply_server_clipboard();
            }
            return true;
        }
        case msg::drag_drop: {
            // Two ignored bytes, then a little-endian length that counts
            // its own two bytes.
            log().fmt_verbose("drag&drop");
            in.ensure(4);
            in.pos += 2;
            const uint32_t length = uint32_t(in.pos[0]) | uint32_t(in.pos[1]) << 8;
            in.pos += 2;
            if (length < 2)
                throw mirn::exception("invalid drag&drop length");
            in.ensure(length - 2);
            in.pos += length - 2;
            return true;
        }
        case msg::console_a:
        case msg::console_b:
            if (debug())
                log().fmt_verbose("console buffer");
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

void decoder::check_update_rect(const rect_header &h)
{
    // The header's fields are unsigned on the wire; a compact one can carry
    // up to 2^32 - 1, so the sums are taken in 64 bits.
    if (uint64_t(uint32_t(h.x)) + uint32_t(h.width) > uint64_t(std::max(m_width, 0)) ||
        uint64_t(uint32_t(h.y)) + uint32_t(h.height) > uint64_t(std::max(m_height, 0)))
        throw mirn::exception("invalid update sizes");
    // New pixels under the software cursor: take it off first, so the
    // save-under stays true; it is drawn again when the update ends.
    if (m_back == 0 && m_cursor_drawn) {
        const mirn_abi::Rect r = overlap({h.x, h.y, h.width, h.height}, m_drawn);
        if (r.width > 0 && r.height > 0)
            render_cursor(false);
    }
}

mirn_abi::image_frame_ifc &decoder::frame()
{
    if (!m_frames[m_back])
        throw 1;
    return *m_frames[m_back].get();
}

mirn_abi::image_frame_ifc &decoder::frame0()
{
    if (!m_frames[0])
        throw 1;
    return *m_frames[0].get();
}

void decoder::mark_updated(const rect_header &h)
{
    if (!m_draw_options)
        return;
    if ((m_draw_options == 1 && m_back != 0) || (m_draw_options == 2 && m_back != 1))
        return;
    const int32_t t = std::min(3, h.height), s = std::min(3, h.width);
    mirn_abi::image_frame_ifc &f = frame();
    f.fill_rect({h.x, h.y, h.width, t}, m_outline_colour);
    f.fill_rect({h.x, h.y + h.height - t, h.width, t}, m_outline_colour);
    f.fill_rect({h.x, h.y, s, h.height}, m_outline_colour);
    f.fill_rect({h.x + h.width - s, h.y, s, h.height}, m_outline_colour);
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
    std::vector<uint32_t> &row = m_raw_rows;
    row.resize(size_t(h.width) * size_t(std::min(batch, std::max(h.height, 1))));
    for (int32_t y = 0; y < h.height; y += batch) {
        const int32_t rows = std::min(batch, h.height - y);
        const size_t count = size_t(h.width) * size_t(rows);
        if (bytes == 4)
            widen_pixels32(m_stream_format.big_endian, in.pos, row.data(), count);
        else
            for (size_t i = 0; i < count; ++i)
                row[i] = widen_pixel(m_stream_format, map, in.pos + i * bytes);
        in.pos += count * bytes;
        frame().put_pixels({h.x, h.y + y, h.width, rows}, row.data(), int64_t(h.width) * 4);
    }
}

void decoder::read_rect(stream_in_nb &in)
{
    rect_header h;
    read_rect_header(in, h);
    // Right after the update header or the rectangle before it in the same
    // body, that reading is the start of this one.
    m_rect_start = m_stamp_valid ? m_stamp : stamp();
    // A ZRLE rectangle's end of inflating: its tiles' time starts there.
    int64_t inflated_at = -1;
    if (debug())
        log().fmt_verbose("rect %1% enc %2% comp %3% %4%,%5%,%6%,%7%", m_rects_left, encoding_name(h.encoding),
                          m_update_compact ? 1 : 0, h.x, h.y, h.width, h.height);
    switch (h.encoding) {
    case encoding::raw:
        raw_rect(in, h);
        mark_updated(h);
        break;
    case encoding::copy_rect: {
        copy_source source;
        read_copy_source(in, source);
        if (debug())
            log().fmt_verbose("copy rect update: [%1%,%2%]", source.x, source.y);
        check_update_rect(h);
        // The source must lie inside the frame as well: the host copies
        // from it without checking.
        rect_header from = h;
        from.x = int32_t(source.x);
        from.y = int32_t(source.y);
        check_update_rect(from);
        frame().copy_rect({h.x, h.y, h.width, h.height}, {from.x, from.y});
        mark_updated(h);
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
            // A solid tile is put like any other, from rows kept between
            // tiles instead of a new buffer each.
            std::vector<uint32_t> &px = m_raw_rows;
            const size_t count = size_t(r.width) * size_t(r.height);
            if (px.size() < count)
                px.resize(count);
            std::fill_n(px.begin(), count, colour);
            target.put_pixels(r, px.data(), int64_t(r.width) * 4);
        };
        sink.put = [&](const Rect &r, const uint32_t *px, int64_t stride) {
            target.put_pixels(r, px, stride);
        };
        sink.inflated = [&] { inflated_at = stamp(); };
        zrle_decode(in, m_zrle, m_stream_format, rect, sink);
        note_stat(decoder_stats::zrle_pix, uint64_t(uint32_t(h.width)) * uint32_t(h.height));
        mark_updated(h);
        break;
    }
    case encoding::update_options: {
        const uint32_t bits = uint32_t(h.x);
        log().fmt_verbose("update options: %1%", hex_text(bits));
        // A new encoder and every refresh restart the deflate stream: the
        // next ZRLE rectangle reads a fresh inflate stream to match, in the
        // same inflate state and output block (none yet: the first ZRLE
        // rectangle makes one).
        if ((bits & 2) && m_zrle)
            m_zrle->restart();
        const uint32_t v = (bits >> 2) & 3;
        if (v) {
            m_black = v != 2;
            log().fmt_verbose("black screen: %1%", m_black ? 1 : 0);
            m_transport->black_screen(m_black);
        }
        if (bits & 16) {
            log().fmt_verbose("new driver: %1%", h.height);
            if (h.height >= 1 && h.height <= 7)
                m_transport->desktop_driver(uint32_t(h.height));
        }
        if (bits & 32) {
            log().fmt_verbose("zip clipboard enabled");
            m_zip_clipboard = true;
        }
        break;
    }
    case encoding::focus_rect: {
        const int32_t x = signed_position(h.x), y = signed_position(h.y);
        if (debug())
            log().fmt_verbose("focus rect changed: [%1%,%2%] by [%3%,%4%]", x, y, h.width, h.height);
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
        if (format == m_stream_format) {
            log().fmt_verbose("pixel format same");
        } else {
            m_stream_format = format;
            log().fmt_verbose("pixel format change received:");
            log().fmt_verbose("        BPP         : %1%", uint32_t(format.bits_per_pixel));
            log().fmt_verbose("        Color Depth : %1%", uint32_t(format.depth));
        }
        break;
    }
    case encoding::desktop_size:
        desktop_size_rect(h);
        break;
    case encoding::cursor_pos:
        if (debug())
            log().fmt_verbose("Reading cursorPos: %1%.%2%", h.x, h.y);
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
        mark_updated(h);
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
        if (h.width != 0 && m_proxy) {
            log().fmt_verbose("encoder flags: %1%", hex_text(uint32_t(h.width)));
            m_proxy->set_encoder_flags(uint32_t(h.width));
        }
        report_unicode_state();
        break;
    default:
        throw mirn::exception("unsupported encoding type");
    }
    // One reading of the clock gives the sample, its time and, after the
    // last rectangle, the end of the update.
    const int64_t done = stamp();
    const uint64_t took = uint64_t(std::max<int64_t>(done - m_rect_start, 0));
    note_stat(decoder_stats::rect_times, took, done);
    if (h.encoding == encoding::jpg) {
        note_stat(decoder_stats::jpeg_pix, uint64_t(uint32_t(h.width)) * uint32_t(h.height), done);
        note_stat(decoder_stats::jpeg_times, took, done);
    }
    if (inflated_at >= 0) {
        note_stat(decoder_stats::zrle_times, uint64_t(std::max<int64_t>(inflated_at - m_rect_start, 0)), done);
        note_stat(decoder_stats::rle_times, uint64_t(std::max<int64_t>(done - inflated_at, 0)), done);
    }
    if (--m_rects_left > 0)
        return;
    note_stat(decoder_stats::update_times, uint64_t(std::max<int64_t>(done - m_update_clock, 0)), done);
    m_update_clock = done;
    end_update(done);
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
        m_frames[m_back] = m_transport->create_frame(m_width, m_height, uint32_t(m_back), nullptr);
        init_frame(m_frames[m_back]);
    }
    if (debug())
        log().fmt_verbose("backbuffer items %1%", uint32_t(h.width));
    // Each item is four u16 fields, compact integers in a compact update.
    // All are read before any is copied, so a split rectangle is applied
    // once; an item takes at least 4 bytes, so the list grows only with
    // bytes that have arrived.
    const uint64_t items = uint32_t(h.width);
    in.ensure(items * (in.compact ? 4 : 8));
    std::vector<rect_header> list;
    list.reserve(size_t(std::min<uint64_t>(items, 4096)));
    for (uint64_t i = 0; i < items; ++i)
        list.push_back(read_back_buffer_item(in));
    for (rect_header &item : list) {
        if (debug())
            log().fmt_verbose("copy rect update: [%1%,%2%] by [%3%,%4%]", item.x, item.y, item.width, item.height);
        if (h.x != h.y && m_frames[h.y]) {
            check_update_rect(item);
            frame().copy_from({item.x, item.y, item.width, item.height}, m_frames[h.y].get());
            mark_updated(item);
        }
    }
    if (h.height == 0)
        m_rects_left = 1;
}

void decoder::cursor_rect(stream_in &in, const rect_header &h)
{
    if (debug())
        log().fmt_verbose("reading cursor: %1%.%2%", h.width, h.height);
    // Sizes in 64 bits: a compact field can carry 2^32 - 1.
    const uint64_t w = uint32_t(h.width), ht = uint32_t(h.height);
    if (w > max_cursor_side || ht > max_cursor_side)
        throw mirn::exception("invalid cursor size");
    const uint32_t bytes = m_stream_format.bits_per_pixel / 8;
    if (bytes != 1 && bytes != 2 && bytes != 4)
        throw mirn::exception("invalid pixel format");
    const uint64_t row_mask = (w + 7) / 8;
    in.ensure(w * ht * bytes + row_mask * ht);
    render_cursor(false);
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
        m_cursor_width == int32_t(w) && m_cursor_height == int32_t(ht) && m_cursor_pixels == pixels) {
        bug_check("encoder bug: sending same mouse");
        m_same_cursor = true;
        return;
    }
    m_cursor_known = true;
    m_cursor_hotspot = hotspot;
    m_cursor_width = int32_t(w);
    m_cursor_height = int32_t(ht);
    m_cursor_pixels = std::move(pixels);
    if (m_frames[0])
        m_frames[0]->set_cursor(int32_t(w), int32_t(ht), hotspot, m_cursor_pixels.data());
}

void decoder::desktop_size_rect(const rect_header &h)
{
    log().fmt_verbose("desktop changed size: %1%.%2%", h.width, h.height);
    if (h.width == m_width && h.height == m_height) {
        log().fmt_verbose("sizes same - ignoring");
        return;
    }
    if (invalid_size_flag.enabled() && (h.width < 1 || h.height < 1))
        throw mirn::exception("invalid desktop size");
    check_size(uint32_t(h.width), uint32_t(h.height));
    render_cursor(false);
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
    if (!m_proxy)
        m_proxy = decoder_input_proxy::create(mirn::refc_obj<decoder>(this));
    m_frames[0] = m_transport->create_frame(m_width, m_height, 0, m_proxy.raw());
    m_software_cursor = m_frames[0] && m_frames[0]->version() < 4;
    m_cursor_drawn = false;
    init_frame(m_frames[0]);
}

void decoder::render_cursor(bool show)
{
    const bool button_off = (m_pointer_mask & 0xA0) != 0;
    if (!show || button_off) {
        if (!m_cursor_drawn)
            return;
        if (protocol_log_on(log_bit::decoder_cursor))
            mirn::fmt_dbg("cursor_render").fmt_verbose("hide cursor");
        frame0().put_pixels(m_drawn, m_save_under.data() + m_drawn_offset, int64_t(m_cursor_width) * 4);
        m_cursor_drawn = false;
        return;
    }
    if (m_cursor_drawn || !m_cursor_known || !m_software_cursor)
        return;
    const mirn_abi::Rect cursor{m_pointer.x - m_cursor_hotspot.x, m_pointer.y - m_cursor_hotspot.y, m_cursor_width,
                                m_cursor_height};
    const mirn_abi::Rect shown = overlap(cursor, {0, 0, m_width, m_height});
    if (shown.width <= 0 || shown.height <= 0)
        return;
    mirn_abi::image_frame_ifc &f = frame0();
    m_save_under.assign(size_t(m_cursor_width) * size_t(m_cursor_height), 0);
    const size_t offset = size_t(shown.x - cursor.x) + size_t(m_cursor_width) * size_t(shown.y - cursor.y);
    const int64_t stride = int64_t(m_cursor_width) * 4;
    f.get_pixels(shown, m_save_under.data() + offset, stride);
    std::vector<uint32_t> blended = m_save_under;
    for (int32_t y = 0; y < shown.height; ++y)
        for (int32_t x = 0; x < shown.width; ++x) {
            const size_t i = offset + size_t(y) * size_t(m_cursor_width) + size_t(x);
            const uint32_t c = m_cursor_pixels[i], old = blended[i], a = c >> 24;
            // Transparent and opaque pixels exactly: the blend's >> 8 would
            // darken what the cursor does not cover by one level.
            if (a == 0)
                continue;
            if (a == 255) {
                blended[i] = (old & 0xFF000000) | (c & 0xFFFFFF);
                continue;
            }
            uint32_t out = old & 0xFF000000;
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t cv = (c >> shift) & 0xFF, ov = (old >> shift) & 0xFF;
                out |= (((cv * a + ov * (255 - a)) >> 8) & 0xFF) << shift;
            }
            blended[i] = out;
        }
    f.put_pixels(shown, blended.data() + offset, stride);
    m_cursor_drawn = true;
    m_drawn = shown;
    m_drawn_offset = offset;
    if (protocol_log_on(log_bit::decoder_cursor))
        mirn::fmt_dbg("cursor_render").fmt_verbose("show cursor %1%,%2%,%3%,%4%", shown.x, shown.y, shown.width,
                                                   shown.height);
}

void decoder::update_cursor_hidden(bool hidden)
{
    const bool v = hidden || (m_pointer_mask & 0xA0) != 0;
    if (v == m_cursor_hidden_sent || !m_frames[0] || m_frames[0]->version() < 3)
        return;
    m_cursor_hidden_sent = v;
    m_frames[0]->set_cursor_hidden(v);
}

void decoder::end_update(int64_t now_ms)
{
    set_state(4);
    if (debug())
        log().fmt_verbose("done");
    render_cursor(true);
    if (std::exchange(m_same_cursor, false) && m_rects_in_update == 1) {
        // An update that brought only the cursor already shown: nothing to
        // present; ask again after a growing pause.
        m_throttle = std::min(m_throttle + 1, 10);
        post_after(100 * int64_t(m_throttle), [this] { on_update_timer(); });
        return;
    }
    m_throttle = 0;
    ++m_in_flight;
    mirn_abi::refc_obj<mirn_abi::image_frame_presented> callback(new frame_presented(mirn::refc_obj<decoder>(this), now_ms));
    frame().present(callback.get());
}

void decoder::on_update_timer()
{
    if (m_state > 5)
        return;
    if (m_active)
        send_update_request(true);
    else
        m_update_wanted = true;
}

void decoder::add_stat(decoder_stats which, uint64_t value) { add_stat(which, value, mirn::relative_time()); }

void decoder::add_stat(decoder_stats which, uint64_t value, int64_t now_ms)
{
    // Samples that arrive while an earlier one still waits for its body
    // join it: a shown frame's two callbacks usually make one body.
    {
        std::lock_guard<std::mutex> l(m_host_mutex);
        m_host_samples.push_back({which, value, now_ms});
        if (std::exchange(m_host_body_posted, true))
            return;
    }
    post([this] { take_host_samples(); });
}

void decoder::take_host_samples()
{
    {
        std::lock_guard<std::mutex> l(m_host_mutex);
        m_host_batch.swap(m_host_samples);
        m_host_body_posted = false;
    }
    for (const stat_sample &s : m_host_batch) {
        note_stat(s.which, s.value, s.at_ms);
        if (s.which != decoder_stats::render_times || m_in_flight <= 0)
            continue;
        --m_in_flight;
        if (m_in_flight < 2 && m_state < 6) {
            if (m_active)
                send_update_request(true);
            else
                m_update_wanted = true;
        }
    }
    m_host_batch.clear();
}

void decoder::send_clipboard(const std::string &utf8)
{
    post([this, utf8] {
        if (m_state != 4 && m_state != 5)
            return;
        stream_out_nb out;
        write_clipboard(out, utf8);
        out.flush();
        send_now(std::move(out.buffer()));
    });
}

void decoder::write_clipboard(stream_out_nb &out, std::string text)
{
    if (text.size() > max_clipboard_text) {
        text.resize(max_clipboard_text);
        if (std::exchange(m_clipboard_notice, false) && m_transport)
            m_transport->message(clipboard_notice);
    }
    cut_text record;
    record.text = prepare_outgoing_clipboard(text, m_unicode_clipboard, m_zip_clipboard);
    record.flags = m_zip_clipboard ? 1 : 0;
    write_cut_text(out, record);
}

void decoder::set_pixel_format(const std::string &preset_id)
{
    post([this, preset_id] { apply_preset(preset_id); });
}

void decoder::apply_preset(const std::string &preset_id)
{
    log().fmt_verbose("pixel_req:%1%", preset_id);
    if (preset_id.empty())
        return;
    const view_quality_preset *preset = find_view_quality(preset_id);
    if (!preset) {
        log().fmt_verbose("invalid pixel format %1%", preset_id);
        return;
    }
    m_jpeg_level = preset->jpeg_level;
    m_jpeg_dual = preset->jpeg_level ? preset->dual : 0;
    m_encoding_to_announce = preset->encoding;
    const pixel_format format = preset->format();
    if (!(format == m_requested_format)) {
        m_requested_format = format;
        log().fmt_verbose("requesting encoding format:");
        log().fmt_verbose("  BPP         : %1%", uint32_t(format.bits_per_pixel));
        log().fmt_verbose("  color depth : %1%", uint32_t(format.depth));
        log().fmt_verbose("  enc         : %1%", encoding_name(int32_t(preset->encoding)));
    }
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

void decoder::write_requests(stream_out_nb &out)
{
    m_update_clock = stamp();
    if (debug())
        request_log().fmt_verbose("request full:%1%", m_full_refresh ? 1 : 0);
    if (m_requested_format.bits_per_pixel != 0) {
        request_log().fmt_verbose("new pf:%1%", uint32_t(m_requested_format.bits_per_pixel));
        if (!m_format_announced) {
            // A server that never announces its format switches silently;
            // a recording gets the announcement the server did not send.
            request_log().fmt_verbose("old pixel format change");
            m_stream_format = m_requested_format;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stream_out_nb synthetic;
            write_update_header(synthetic, false, 1);
            write_rect_header(synthetic, {0, 0, 0, 0, encoding::pixel_format});
            write_pixel_format(synthetic, m_requested_format);
            synthetic.flush();
            if (m_transport)
                m_transport->record(std::move(synthetic.buffer()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        write_set_pixel_format(out, m_requested_format);
        m_requested_format.bits_per_pixel = 0;
        m_full_refresh = true;
        out.flush();
    }
    if (m_encoding_to_announce != 0) {
        request_log().fmt_verbose("new encodings:%1%", m_encoding_to_announce);
        write_set_encodings(out, encoding_list(m_encoding_to_announce));
        m_encoding_to_announce = 0;
        m_full_refresh = true;
    }
    if (m_clipboard_enabled && m_input_allowed) {
        if (!focus_clipboard_flag.enabled()) {
            m_local_to_send = false;
            std::string text;
            try {
                if (m_clipboard && m_clipboard->get_text(text)) {
                    m_server_to_apply = false;
                    m_local_clipboard = std::move(text);
                    m_local_to_send = true;
                }
            } catch (...) {
            }
        }
        if (std::exchange(m_local_to_send, false)) {
            request_log().fmt_verbose("sending clipboard");
            write_clipboard(out, m_local_clipboard);
        }
    }
    update_request request;
    request.jpeg_level = uint8_t(m_jpeg_level);
    request.lossy = uint8_t(m_jpeg_dual);
    request.incremental = m_full_refresh ? 0 : 1;
    m_full_refresh = false;
    mirn_abi::Rect area{0, 0, std::max(m_width, 0), std::max(m_height, 0)};
    if (m_view.width >= 0 && m_view.height >= 0) {
        area = overlap(area, m_view);
        if (area.width <= 0 || area.height <= 0)
            area = {0, 0, 1, 1};
    }
    request.x = area.x;
    request.y = area.y;
    request.width = area.width;
    request.height = area.height;
    request.not_focused = (focus_status_flag.enabled() && !m_focused) ? 1 : 0;
    kvsc::write_update_request(out, request);
}

void decoder::send_update_request(bool incremental)
{
    m_full_refresh = m_full_refresh || !incremental;
    if (m_state != 4 && m_state != 5)
        return;
    stream_out_nb out;
    write_requests(out);
    out.flush();
    send_now(std::move(out.buffer()));
}

void decoder::request_update(bool incremental)
{
    request_log().fmt_verbose("request2:%1%", incremental ? 1 : 0);
    post([this, incremental] { send_update_request(incremental); });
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

void decoder::set_view_rect(const mirn_abi::Rect &rect)
{
    post([this, rect] {
        if (m_view.width >= 0 && m_view.height >= 0 && rect.width >= 0 && rect.height >= 0 && !inside(rect, m_view))
            m_full_refresh = true;
        m_view = rect;
        if (!(rect.width >= 2 && rect.height >= 2 && rect.x >= 0 && rect.y >= 0)) {
            m_view = {0, 0, -1, -1};
            m_full_refresh = true;
        }
        report_focus_region();
    });
}

void decoder::pointer_event(const mirn_abi::Point &position, uint32_t mask)
{
    m_pointers_queued.fetch_add(1);
    post([this, position, mask] { pointer_body(position, mask); });
}

void decoder::pointer_body(const mirn_abi::Point &position, uint32_t mask)
{
    const int32_t waiting = m_pointers_queued.fetch_sub(1) - 1;
    if (m_state != 4 && m_state != 5)
        return;
    if (position.x < 0 || position.x > m_width || position.y < 0 || position.y > m_height) {
        render_cursor(false);
        update_cursor_hidden(true);
        return;
    }
    const uint32_t old_mask = m_pointer_mask;
    m_pointer_mask = mask;
    update_cursor_hidden(false);
    render_cursor(false);
    if (waiting >= 4 && mask == old_mask)
        return; // a backlog of moves is thinned out; button changes never are
    m_pointer = position;
    stream_out_nb out;
    write_pointer_event(out, {uint8_t(mask), uint16_t(position.x), uint16_t(position.y)});
    out.flush();
    render_cursor(true);
    bool send = m_input_allowed;
    if (annotation_flag.enabled() && !m_input_allowed) {
        // The annotation tools draw with the pointer while control is off:
        // a stroke starts with an annotation button and lasts until a
        // plain button ends it.
        if (mask & 0x4B1)
            m_annotation_pointer = false;
        if (!m_annotation_pointer && (mask & 0x4B2)) {
            m_annotation_pointer = true;
            send = true;
        } else {
            send = m_annotation_pointer;
        }
    }
    if (send)
        send_now(std::move(out.buffer()));
}

void decoder::key_event(uint32_t kind, bool down, uint32_t key)
{
    post([this, kind, down, key] { key_body(kind, down, key); });
}

void decoder::key_body(uint32_t kind, bool down, uint32_t key)
{
    if ((m_state != 4 && m_state != 5) || !m_input_allowed)
        return;
    if (kind == 1 && !m_unicode_keys) {
        mirn::fmt_dbg("key").fmt_verbose("unicode keyboard not supported");
        return;
    }
    stream_out_nb out;
    write_key_event(out, {uint8_t(down ? 1 : 0), uint16_t(kind), key});
    out.flush();
    send_now(std::move(out.buffer()));
}

void decoder::set_text_setting(const std::string &text)
{
    post([this, text] { m_direct_keys = text; });
}

void decoder::type_clipboard()
{
    post([this] { type_clipboard_body(); });
}

void decoder::type_clipboard_body()
{
    if (m_state != 4 && m_state != 5)
        return;
    static const mirn::fmt_dbg typing("type_clipboard");
    if (!m_input_allowed || !m_unicode_keys || m_keyboard_mode != 1) {
        typing.fmt_verbose("not enabled; %1%, %2%", m_input_allowed ? 1 : 0, m_unicode_keys ? 1 : 0);
        return;
    }
    std::string text;
    try {
        if (m_clipboard && m_clipboard->get_text(text)) {
            typing.fmt_verbose("got clipboard: %1%", text.size());
            m_local_clipboard = std::move(text);
            m_local_to_send = true;
        }
    } catch (...) {
    }
    std::vector<uint32_t> points = code_points(m_local_clipboard);
    if (points.size() > max_typed) {
        if (std::exchange(m_typing_notice, false) && m_transport)
            m_transport->message(typing_notice);
        points.resize(max_typed);
    }
    for (uint32_t cp : points)
        key_body(1, false, cp);
}

void decoder::set_keyboard_mode(keyboard_mode mode)
{
    post([this, mode] {
        const uint32_t value = mode == keyboard_mode::automatic ? 1 : uint32_t(mode);
        if (value == m_keyboard_mode)
            return;
        m_keyboard_mode = value;
        report_unicode_state();
    });
}

void decoder::report_unicode_state()
{
    if (m_transport)
        m_transport->unicode_state(m_unicode_keys, m_unicode_clipboard, m_keyboard_mode,
                                   m_unicode_keys && m_keyboard_mode == 1);
}

bool decoder::unicode_typing_enabled() const { return m_unicode_keys && m_keyboard_mode == 1; }

void decoder::enable_clipboard(bool on)
{
    post([this, on] {
        m_clipboard_enabled = on;
        if (!on && (m_state == 4 || m_state == 5)) {
            request_log().fmt_verbose("clearing clipboard");
            m_server_to_apply = false;
            m_local_to_send = false;
            stream_out_nb out;
            write_cut_text(out, cut_text{});
            out.flush();
            send_now(std::move(out.buffer()));
            try {
                if (m_clipboard)
                    m_clipboard->set_text("");
            } catch (...) {
            }
        }
        if (m_transport)
            m_transport->clipboard_state(on);
    });
}

void decoder::set_input_mode(bool input_allowed)
{
    post([this, input_allowed] {
        m_input_allowed = input_allowed;
        if (m_transport)
            m_transport->control_state(input_allowed);
    });
}

void decoder::set_draw_options(uint32_t options)
{
    post([this, options] { m_draw_options = options; });
}

void decoder::set_active(bool active)
{
    post([this, active] {
        m_active = active;
        if (active && m_update_wanted && m_state == 4) {
            m_update_wanted = false;
            send_update_request(true);
        }
        apply_server_clipboard();
    });
}

void decoder::apply_server_clipboard()
{
    if (focus_clipboard_flag.enabled() || !m_active || !std::exchange(m_server_to_apply, false))
        return;
    if (m_server_clipboard.empty())
        return;
    try {
        if (m_clipboard) {
            m_clipboard->set_text(m_server_clipboard);
            request_log().fmt_verbose("set clipboard: %1% bytes", m_server_clipboard.size());
        }
    } catch (...) {
    }
}

void decoder::set_focus(bool focused)
{
    post([this, focused] {
        if (focused == m_focused)
            return;
        m_focused = focused;
        if (debug())
            log().fmt_verbose("decoder focused: %1%", focused ? 1 : 0);
        if (!focus_clipboard_flag.enabled())
            return;
        m_local_to_send = false;
        if (focused) {
            m_server_to_apply = false;
            if (m_clipboard_enabled && m_input_allowed && m_clipboard)
                post_after(300, [this] { read_local_clipboard(); });
        } else if (std::exchange(m_server_to_apply, false)) {
            try {
                if (m_clipboard)
                    m_clipboard->set_text(m_server_clipboard);
                log().fmt_verbose("set clipboard: %1%", m_server_clipboard.size());
            } catch (...) {
            }
        }
    });
}

void decoder::read_local_clipboard()
{
    if (!m_focused || !m_clipboard)
        return;
    std::string text;
    try {
        if (!m_clipboard->get_text(text))
            return;
    } catch (...) {
        return;
    }
    log().fmt_verbose("got clipboard: %1%", text.size());
    m_local_clipboard = std::move(text);
    m_local_to_send = true;
}

} // namespace kvsc
