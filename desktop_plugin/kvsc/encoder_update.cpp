// The encoder's update loop: grab, analysis and the framebuffer update.
#include "encoder.h"

#include "protocol_log.h"
#include "raw.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kvsc {

namespace {
const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg l("kvsc_encoder");
    return l;
}
bool debug() { return protocol_log_on(log_bit::encoder); }

flag::item whiteboard_monitor_flag("2018-07-31 update location of whiteboard when selecting new monitor", false);
flag::item delay_clipboard_flag("2018-08-07 delay clipboard update while sending protocol options", false);
flag::item focused_clipboard_flag("2018-03-19 clipboard transfer from encoder when viewer is focused", false);

// A negative width or height marks an invalid rectangle, which contains no point. The right and
// bottom edges count as inside.
bool inside(const Rect &r, int32_t x, int32_t y)
{
    return r.width >= 0 && r.height >= 0 && x >= r.x && y >= r.y && x <= r.x + r.width && y <= r.y + r.height;
}
bool same_format(const pixel_format &a, const pixel_format &b) { return a == b; }

// The rectangles of an update, written apart from the header so that the
// header's count is always the number of rectangles that follow.
struct update_body : stream_out_nb {
    // Goes into the update header at the end. Code that writes a rectangle without calling
    // header() must raise it itself, or the viewer would lose its place in the stream.
    uint32_t count = 0;
    void header(const Rect &r, int32_t enc)
    {
        write_rect_header(*this, rect_header{r.x, r.y, r.width, r.height, enc});
        ++count;
    }
};
} // namespace

// Keeps m_update_scheduled set during the wait, so that schedule_update does not start a second
// chain of steps beside the poll.
void encoder::wait_for_update()
{
    m_update_scheduled = true;
    if (debug())
        log().fmt_verbose("waiting for update");
    m_stats[s_delay].add(now(), uint64_t(m_poll_ms));
    // Brought forward when the driver tells of changes: what the capture has
    // just taken in goes out now, not after up to a poll period on top of
    // the capture's own interval.
    post_after(m_poll_ms, [this] { run_update(); }, true);
}

// Starts a step unless one is already queued or waiting, and holds it back while the encoder's
// thread uses too much CPU time.
void encoder::schedule_update()
{
    if (m_update_scheduled || m_stopped)
        return;
    if (m_cpu) {
        double s = 0, u = 0;
        try {
            // The result is ignored on purpose: take sets both shares to 0 first, so a monitor
            // without a result yet, or one that fails, does not throttle.
            m_cpu->take(now(), s, u);
        } catch (...) {
        }
        // With one CPU the total counts, with more only the system share. Shares of 0.3 system and
        // 0.2 user throttle a single CPU (0.5 is above 0.45) but not a machine with four.
        const bool throttled = m_cpu_count < 2 ? s + u > 0.45 : s > 0.5;
        if (throttled) {
            m_stats[s_delay].add(now(), 50);
            // The flag stays false here, so the retry gets past the first test. If several retries
            // are waiting, the first to pass sets the flag and the others return.
            post_after(50, [this] { schedule_update(); });
            return;
        }
    }
    check_user_activity(true);
    m_update_scheduled = true;
    post([this] { run_update(); });
}

// Keeps exceptions inside the executor task. An error that reaches this point ends the encoder
// rather than the single step; stop() queues the actual shutdown.
void encoder::run_update()
{
    try {
        update_step();
    } catch (const mirn::exception &e) {
        log().fmt_verbose("error %1%", std::string(e.what()));
        stop();
    } catch (...) {
        log().fmt_verbose("unknwon error");
        stop();
    }
}

// Writes nothing itself. It marks the area under the painted cursor as changed, so that the update
// sends the screen's own pixels over it. It must run before the tracker is asked for the update,
// or the old cursor stays visible until the next one.
void encoder::undraw_cursor()
{
    if (m_cursor_drawn) {
        m_tracker.add_changed(Region(m_drawn_rect));
        m_cursor_drawn = false;
    }
}

// Encodes the tiles first and compresses them into the body second, timing both parts. It returns
// false when part of the rectangle was left out, which tells the caller to stop sending. With at
// given, the rectangle is placed there and not recorded as sent.
bool encoder::zrle_send(rect_context &ctx, const Rect &rect, const Rect *at)
{
    // Tiles of a rectangle may stop short under the byte budget; the rest
    // stays in the tracker for the next update.
    Rect r = rect;
    // Borrowed from the member to avoid a new allocation for each rectangle, so this function must
    // not be entered again while it runs.
    std::string &tiles = m_tiles;
    tiles.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const bool whole = zrle_encode_tiles(ctx.source, r, tiles);
    const auto t1 = std::chrono::steady_clock::now();
    // Built after the encoding because r may have become shorter by then; the header has to state
    // the size that really follows.
    Rect header = at ? Rect{at->x, at->y, r.width, r.height} : r;
    auto *body = static_cast<update_body *>(m_body);
    // zrle_write gets the header to write, so update_body::header is not called and the count is
    // raised here.
    body->count++;
    const bool written = zrle_write(*body, *ctx.zlib, header, tiles);
    const auto t2 = std::chrono::steady_clock::now();
    const int64_t t = now();
    m_stats[s_zrle_px].add(t, uint64_t(r.width) * uint64_t(r.height));
    m_stats[s_zrle_tiles].add(t, tiles.size());
    m_stats[s_zrle_tile_ms].add(t, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()));
    m_stats[s_zrle_ms].add(t, uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count()));
    // Only the part that went out is recorded. A rectangle placed through at holds the painted
    // cursor rather than plain screen content, so recording it would make the tracker believe that
    // the viewer has the real pixels.
    if (written && ctx.sent && !at)
        ctx.sent->lossless_sent.add_rect(r);
    // A rectangle of height 256 cut to 128 gives false even if its tiles were written without
    // trouble.
    return written && whole && r.height == rect.height;
}

// Picks the lossless encoding that the viewer can read. The Raw branch always returns true, so a
// loop over rectangles stops early only with ZRLE.
bool encoder::lossless_send(rect_context &ctx, const Rect &rect, const Rect *at)
{
    if (m_zrle_listed)
        return zrle_send(ctx, rect, at);
    // Raw has no byte budget: the rectangle goes out whole. A drawn cursor
    // is read from its scratch at the same place it is written to.
    auto *body = static_cast<update_body *>(m_body);
    body->count++;
    raw_write(*body, ctx.source, rect, m_raw_rows);
    if (ctx.sent && !at)
        ctx.sent->lossless_sent.add_rect(rect);
    return true;
}

// Takes a new local text out of the frame, holds it back when options are being sent or the viewer
// has no focus (each behind its flag), and writes it to the encoder's own stream. The text is
// therefore a message of its own ahead of the update, not one of its rectangles.
void encoder::forward_clipboard(const frame_ref &frame, uint32_t options_to_send)
{
    if (!m_settings.clipboard_notify)
        return;
    if (delay_clipboard_flag.enabled() && options_to_send != 0) {
        // Delayed, not dropped: the driver reports a new text once, so it
        // waits here for a step without options.
        if (frame->clipboard_changed) {
            // A newer text replaces one still held; just the latest clipboard content matters.
            m_delayed_clipboard = frame->clipboard_text;
            m_clipboard_delayed = true;
            frame->clipboard_changed = false;
        }
        return;
    }
    // The held text goes back into the frame as if just reported, but only when the frame brings
    // no newer one.
    if (m_clipboard_delayed && !frame->clipboard_changed) {
        frame->clipboard_text.swap(m_delayed_clipboard);
        frame->clipboard_changed = true;
    }
    m_clipboard_delayed = false;
    m_delayed_clipboard.clear();
    std::string text;
    if (!focused_clipboard_flag.enabled()) {
        if (frame->clipboard_changed)
            text = frame->clipboard_text;
    } else {
        // Kept in a member because the viewer may gain the focus only in a later step.
        if (frame->clipboard_changed)
            m_pending_clipboard = frame->clipboard_text;
        // The swap hands over the text and leaves the pending one empty, so that it is sent once.
        if (m_viewer_focused && !m_pending_clipboard.empty())
            text.swap(m_pending_clipboard);
    }
    // Cleared also when nothing is sent now, so that the same text is not handled again in the
    // next step.
    frame->clipboard_changed = false;
    if (text.empty())
        return;
    // Limits the size in bytes before the text is prepared for sending. The notice to the user
    // appears once, until its flag is raised again.
    if (text.size() > max_clipboard_text) {
        text.resize(max_clipboard_text);
        if (m_clipboard_too_large_pending) {
            m_clipboard_too_large_pending = false;
            if (m_transport)
                m_transport->text_message("Text is too large to be copied to clipboard. The first 1MB of the data "
                                          "has been copied.");
        }
    }
    cut_text record;
    record.text = prepare_outgoing_clipboard(text, m_caps[unicode_clipboard], m_caps[zip_clipboard]);
    record.flags = m_caps[zip_clipboard] ? 1 : 0;
    record.direction = 1;
    if (protocol_log_on(log_bit::clipboard))
        log().fmt_verbose("sending clipboard: %1%", uint64_t(text.size()));  // the length only
    write_cut_text(*this, record);
}

// One round of the loop: grab a frame, bring size, focus, cursor and change state up to date,
// count what there is to send, then write the update. The state part comes first because the
// tracker and the requested region must both be in desktop coordinates before get_update is asked.
void encoder::update_step()
{
    // Cleared first, so a later request can schedule a step. The paths that queue another step set
    // it again.
    m_update_scheduled = false;
    if (!m_driver || m_stopped)
        return;
    // Work already in the queue goes first: the step puts itself at the end of the queue without a
    // delay. The 10 is only what the statistic records.
    if (m_pending_batches.load() != 0) {
        m_update_scheduled = true;
        m_stats[s_delay].add(now(), 10);
        post([this] { run_update(); });
        return;
    }
    Rect bounds = m_requested.bounding_rect();
    if (debug())
        log().fmt_verbose("rgn valid: %1%", bounds.width >= 0 && bounds.height >= 0);
    // Read before the grab, so that it tells the state in which the grab began.
    const bool reopen = m_driver->reopen_pending;
    const int64_t grab_start = now();
    frame_ref frame;
    try {
        frame = m_driver->grab(1000, bounds);
    } catch (const desktop_frame::grab_error &g) {
        int32_t delay = g.delay;
        // A pause is polled once a second, and the transport hears of it only when the reason
        // changes.
        if (g.pause_reason != -1) {
            delay = 1000;
            if (g.pause_reason != m_pause_state) {
                log().fmt_verbose("pausing stream from: %1% to: %2%", m_pause_state, g.pause_reason);
                // The region shrinks to a single pixel only when a running stream of a selected
                // window or region is paused.
                if (m_pause_state == -1 && (m_settings.select_window || m_settings.select_region) && m_transport)
                    m_transport->region(0, 0, 1, 1);
                m_pause_state = g.pause_reason;
                if (m_transport)
                    m_transport->pause(m_pause_state);
            }
        }
        // A delay of 0 without a pause reason means that trying again is pointless. The throw
        // reaches run_update, which stops the encoder.
        if (delay == 0)
            throw mirn::exception("grab error");
        if (debug())
            log().fmt_verbose("delay: %1%", delay);
        m_update_scheduled = true;
        m_stats[s_delay].add(now(), uint64_t(delay));
        // Not marked as a poll, so the driver's news of changes does not shorten this delay.
        post_after(delay, [this] { run_update(); });
        return;
    }
    const int64_t grab_end = now();
    const int64_t grab_ms = grab_end - grab_start;
    m_stats[s_grab].add(grab_end, uint64_t(std::max<int64_t>(0, grab_ms)));
    // The member is initialised to -2, neither running nor a pause reason, so the first good grab
    // counts as a resume too and the transport gets its pause(-1).
    const bool was_paused = m_pause_state != -1;
    if (was_paused) {
        log().fmt_verbose("resuming stream from: %1%", m_pause_state);
        m_pause_state = -1;
        if (m_transport)
            m_transport->pause(-1);
    }
    if (grab_ms <= 100) {
        m_slow_grabs = 0;
    } else {
        // Counts slow grabs in a row. The first four are logged, the fifth tells the driver, and
        // later ones do nothing until a fast grab sets the counter back to 0.
        ++m_slow_grabs;
        if (m_slow_grabs < 5)
            log().fmt_verbose("slow grab: %1%ms", grab_ms);
        if (m_slow_grabs == 5)
            m_driver->slow_grab();
    }

    // Counts what there may be to send and decides only whether an update is made at all. It can
    // differ from the rectangles written, for instance when the size changed but the viewer did
    // not list DesktopSize; the header uses body.count instead.
    uint32_t n = 0;
    if (reopen && whiteboard_monitor_flag.enabled()) {
        Rect r{0, 0, -1, -1};
        m_driver->get_frame_format(&r, nullptr);
        log().fmt_verbose("repositioning whiteboard: %1%, %2%", r.x, r.y);
        // Failures are swallowed, because an overlay in the wrong place is no reason to end the
        // stream.
        for (const whiteboard_ref &o : {m_overlay0, m_overlay1})
            if (o)
                try {
                    o->set_position(r);
                } catch (...) {
                }
    }
    // The option bit and the reset of the compression stream belong together: the options
    // rectangle is written ahead of the first rectangle that uses the fresh stream.
    if (m_refresh_pending) {
        m_refresh_pending = false;
        m_options |= 0x2;
        log().fmt_verbose("clear encoders");
        if (m_zlib)
            m_zlib->reset();
    }
    if (frame && frame->driver_id != m_frame_state.driver_id) {
        m_frame_state.driver_id = frame->driver_id;
        // Any set bit makes the options rectangle go out, and that rectangle carries the driver id
        // in its height.
        m_options |= 0x10;
        if (m_transport)
            try {
                m_transport->desktop_driver_up(frame->driver_id);
            } catch (...) {
            }
    }
    // Without the capability the bits stay in m_options, so they go out later if the viewer comes
    // to list it.
    const uint32_t options_to_send = m_caps[update_options] ? m_options : 0;
    if (options_to_send)
        ++n;
    if (m_unicode_pending)
        ++n;
    m_accept_encodings_pending = false;

    bool size_changed = false, area_changed = false, new_cursor = false, send_cursor_pos = false, draw = false;
    Rect draw_rect{0, 0, 0, 0};
    if (frame) {
        // Compared before the stored format is overwritten on the next line.
        const bool format_changed = !same_format(frame->format, m_frame_state.format);
        m_frame_state.format = frame->format;
        // The first size when valid, else the captured rectangle's.
        const bool first_valid = frame->size_w >= 0 && frame->size_h >= 0;
        const int32_t fw = first_valid ? frame->size_w : frame->fallback_w;
        const int32_t fh = first_valid ? frame->size_h : frame->fallback_h;
        if (fw != m_frame_state.width || fh != m_frame_state.height) {
            size_changed = true;
            m_frame_state.width = fw;
            m_frame_state.height = fh;
        }
        // The frame's regions count from the captured rectangle, everything else from the desktop.
        // With an origin of 100,50 a change at 0,0 becomes one at 100,50. The request is then cut
        // to the captured rectangle, since there are no pixels outside it.
        if (frame->size_w >= 0 && frame->size_h >= 0 && (frame->origin_x || frame->origin_y)) {
            frame->changed.translate(frame->origin_x, frame->origin_y);
            frame->copied.translate(frame->origin_x, frame->origin_y);
            m_requested.intersect_rect(Rect{frame->origin_x, frame->origin_y, frame->fallback_w, frame->fallback_h});
            bounds = m_requested.bounding_rect();
        }
        if (size_changed) {
            // Regions collected at the old size mean nothing at the new one, so the whole new area
            // is marked as changed instead. That covers a painted cursor as well, so clearing its
            // flag is enough.
            m_tracker.reset();
            frame->reset();
            m_tracker.add_changed(Region(Rect{0, 0, m_frame_state.width, m_frame_state.height}));
            m_cursor_drawn = false;
            log().fmt_verbose("sending new size: %1%,%2%", m_frame_state.width, m_frame_state.height);
        }
        if (const Rect *focus = frame->focus_rect()) {
            const Rect old = m_frame_state.area;
            if (!(*focus == old)) {
                area_changed = true;
                // Only the newly uncovered part needs sending. If a focus 100 wide moves from x 0
                // to x 50, that is the strip from 100 to 150.
                if (old.width >= 0 && old.height >= 0)
                    m_tracker.add_changed(Region(*focus) - Region(old));
                m_frame_state.area = *focus;
                if (debug())
                    log().fmt_verbose("focus rect update: %1%,%2% (%3%,%4%)", focus->x, focus->y, focus->width,
                                      focus->height);
            }
            // The transport may have been given the one-pixel region for the pause, so the real
            // one is announced again even when it did not change.
            if (was_paused)
                area_changed = true;
            m_requested.intersect_rect(*focus);
            bounds = m_requested.bounding_rect();
        }
        m_tracker.add_copied(frame->copied, frame->copy_delta);
        m_tracker.add_changed(frame->changed);
        forward_clipboard(frame, options_to_send);

        // Set when the cursor has to be painted again although the pointer may not have moved:
        // after a format change, a new shape, or an overwritten cursor.
        bool look_at_cursor = false;
        if (format_changed || m_translator_update_pending) {
            m_translate_from = frame->format;
            m_translator_update_pending = false;
            log().fmt_verbose("updating translate format");
            m_frame_translator.set_formats(frame->format, static_cast<const ColorMap *>(frame->colour_map),
                                           m_client_format);
            // Cursor shapes come in the default pixel_format, not the frame's, and therefore need
            // a translator of their own.
            m_cursor_translator.set_formats(pixel_format{}, nullptr, m_client_format);
            undraw_cursor();
            look_at_cursor = true;
        }
        n += uint32_t(area_changed) + uint32_t(size_changed);
        // The update is about to put screen pixels over all or part of the painted cursor. Its
        // whole area is marked as changed and the cursor painted afresh, or a piece of it would be
        // left behind.
        if (m_cursor_drawn && (m_tracker.changed.overlaps(m_drawn_rect) || m_tracker.copied.overlaps(m_drawn_rect))) {
            undraw_cursor();
            look_at_cursor = true;
            if (debug())
                log().fmt_verbose("clear cursor");
        }
        if (frame->cursor_changed) {
            frame->cursor_changed = false;
            undraw_cursor();
            // Kept in members because the frame reports a shape once, while later steps still need
            // it to paint the cursor after a move.
            m_cursor_hot_x = frame->cursor.hotspot_x;
            m_cursor_hot_y = frame->cursor.hotspot_y;
            m_cursor_w = frame->cursor.width;
            m_cursor_h = frame->cursor.height;
            m_cursor_pixels = frame->cursor.pixels;
            m_cursor_mask = frame->cursor.mask;
            look_at_cursor = true;
            if (m_caps[cursor]) {
                new_cursor = true;
                ++n;
            }
        }
        bool pos_inside = false;
        if (frame->pointer_moved) {
            frame->pointer_moved = false;
            undraw_cursor();
            // Turned into desktop coordinates. The position is stored even when it lies outside
            // the requested area, so that a later step can use it.
            m_cursor_x = frame->pointer_x + frame->origin_x;
            m_cursor_y = frame->pointer_y + frame->origin_y;
            m_cursor_time = now();
            pos_inside = inside(bounds, m_cursor_x, m_cursor_y);
            if (pos_inside && m_caps[cursor_pos]) {
                ++n;
                send_cursor_pos = true;
            }
        }
        // A viewer that takes cursor shapes draws the cursor itself: one
        // painted into its picture as well would be a second cursor.
        if ((pos_inside || look_at_cursor) && !m_caps[cursor]) {
            // Only 32-bit frames are painted on, because the code below copies and replaces pixels
            // of four bytes.
            if (inside(bounds, m_cursor_x, m_cursor_y) && frame->format.bits_per_pixel == 32) {
                // The hotspot is the shape's point that sits on the pointer position: a pointer at
                // 200,100 with hotspot 4,2 gives a top left corner of 196,98.
                draw_rect = Rect{m_cursor_x - m_cursor_hot_x, m_cursor_y - m_cursor_hot_y, m_cursor_w, m_cursor_h};
                if (m_requested.overlaps(draw_rect)) {
                    draw = true;
                    ++n;
                    if (debug())
                        log().fmt_verbose("draw cursor");
                }
            }
        }
        if (m_pixel_format_pending && m_caps[pixel_format_cap])
            ++n;
    }
    // Taken out of the translator, so it is sent once. It goes to the encoder's own stream as a
    // message ahead of the update, since the viewer needs the colours before pixels that use them.
    std::unique_ptr<pending_colour_map> colours = m_frame_translator.take_pending_colour_map();
    if (colours) {
        colour_map map;
        map.first = colours->first;
        for (uint32_t i = 0; i < colours->count; ++i)
            map.colours.push_back({colours->entries[i][0], colours->entries[i][1], colours->entries[i][2]});
        write_colour_map(*this, m_caps[compact], map);
    }

    update_info info;
    const bool any = m_tracker.get_update(info, m_requested);
    if (any && frame) {
        n += uint32_t(info.copied.num_rects() + info.changed.num_rects() + info.idle.num_rects());
        // The idle part brings one closing rectangle, plus one that switches the viewer to its
        // back buffer if it has that capability.
        if (n && info.idle.non_empty())
            n += 1 + uint32_t(m_caps[back_buffer]);
    }
    m_stats[s_should].add(now(), uint64_t(std::max<int64_t>(0, now() - grab_end)));
    if (n == 0) {
        // There may still be a clipboard text or colour map in the stream, and this sends it. The
        // requested region is kept, so the next poll serves the same request.
        flush_output();
        wait_for_update();
        return;
    }

    const auto encode_start = std::chrono::steady_clock::now();
    update_body body;
    body.compact = m_caps[compact];
    // Lets zrle_send and lossless_send reach the body without taking it as a parameter.
    m_body = &body;
    // The body lives on the stack, so the member pointing to it must be cleared on every way out,
    // an exception included.
    struct body_reset {
        stream_out **p;
        ~body_reset() { *p = nullptr; }
    } reset_body{&m_body};
    if (debug())
        log().fmt_verbose("sending %1%", n);
    if (options_to_send) {
        m_options = 0;
        if (debug())
            log().fmt_verbose("sending options %1%", options_to_send);
        // The rectangle fields carry data here: x holds the low 16 bits of the options and y the
        // high ones. Options 0x2 and 0x10 together give x 18 and y 0.
        body.header(Rect{int32_t(options_to_send & 0xFFFF), int32_t(options_to_send >> 16), 0,
                         int32_t(m_frame_state.driver_id)},
                    encoding::update_options);
    }
    if (m_pixel_format_pending) {
        // Cleared even for a viewer without the capability, so the matter is not looked at again
        // until the next format change.
        m_pixel_format_pending = false;
        if (m_caps[pixel_format_cap]) {
            if (debug())
                log().fmt_verbose("pixel format changed");
            body.header(Rect{0, 0, 0, 0}, encoding::pixel_format);
            write_pixel_format(body, m_client_format);
        }
    }
    if (m_unicode_pending) {
        m_unicode_pending = false;
        if (debug())
            log().fmt_verbose("sending enable unicode");
        // x and y carry the two capabilities as 0 or 1, not a position.
        body.header(Rect{int32_t(m_caps[unicode_keys]), int32_t(m_caps[unicode_clipboard]), 1, 0},
                    encoding::unicode_keys);
    }
    if (size_changed) {
        if (m_settings.select_monitor >= 0 && m_transport) {
            Rect r{0, 0, -1, -1};
            // The frame's size is known, but not where the monitor lies on the desktop; the driver
            // supplies that origin.
            m_driver->get_frame_format(&r, nullptr);
            m_transport->region(r.x, r.y, m_frame_state.width, m_frame_state.height);
        }
        if (debug())
            log().fmt_verbose("desktop size change");
        if (m_desktop_size_listed)
            body.header(Rect{0, 0, m_frame_state.width, m_frame_state.height}, encoding::desktop_size);
    }
    if (area_changed) {
        Rect r{0, 0, -1, -1};
        m_driver->get_frame_format(&r, nullptr);
        const Rect &a = m_frame_state.area;
        if (m_transport)
            m_transport->region(r.x + a.x, r.y + a.y, a.width, a.height);
        if (m_caps[focus_rect]) {
            write_rect_header(body, rect_header{a.x, a.y, a.width, a.height, encoding::focus_rect});
            ++body.count;
        }
    }
    // A shape of 0 by 0 passes and goes out as a header without data. The header's position is the
    // hotspot.
    if (new_cursor && m_cursor_w >= 0 && m_cursor_h >= 0) {
        body.header(Rect{m_cursor_hot_x, m_cursor_hot_y, m_cursor_w, m_cursor_h}, encoding::cursor);
        const uint32_t bpp = m_client_format.bits_per_pixel / 8;
        // The pixels go out in the viewer's format, while the stored shape has four bytes per
        // pixel.
        std::vector<uint8_t> px(size_t(m_cursor_w) * m_cursor_h * bpp);
        if (!px.empty())
            m_cursor_translator.translate_rect(m_cursor_pixels.data(), int64_t(m_cursor_w) * 4, 0, 0, m_cursor_w,
                                               m_cursor_h, px.data(), int64_t(m_cursor_w) * bpp);
        body.bytes(px.data(), px.size());
        // The mask has one bit per pixel, and each row is filled up to whole bytes: a shape 33
        // wide and 20 high takes 5 * 20 = 100 bytes.
        const uint64_t mask = uint64_t((m_cursor_w + 7) / 8) * uint64_t(m_cursor_h);
        // All bits set means fully opaque, which is what the viewer gets when the stored mask is
        // missing or too short.
        std::vector<uint8_t> bits(mask, 0xFF);
        if (m_cursor_mask.size() >= mask && mask)
            std::memcpy(bits.data(), m_cursor_mask.data(), mask);
        body.bytes(bits.data(), bits.size());
    }
    if (send_cursor_pos)
        body.header(Rect{m_cursor_x, m_cursor_y, 0, 0}, encoding::cursor_pos);

    int32_t stride = 0;
    // Stays null without a frame, and then the changed, painted and idle parts below are skipped.
    const uint8_t *pixels = frame ? frame->get_buffer(stride) : nullptr;
    sent_update sent;
    rect_context ctx;
    ctx.source.translator = &m_frame_translator;
    ctx.source.pixels = pixels;
    ctx.source.stride = stride;
    // Negated because it leads from the desktop back into the buffer: with a frame origin of 100,
    // desktop column 130 is buffer column 30.
    ctx.source.origin_x = frame ? -frame->origin_x : 0;
    ctx.source.origin_y = frame ? -frame->origin_y : 0;
    ctx.frame_format = frame ? frame->format : pixel_format{};
    ctx.jpeg_level = m_jpeg_level;
    ctx.lossy = m_lossy;
    ctx.zlib = &m_zlib;
    // Collects what really went out, which commit_sent compares with what was planned.
    ctx.sent = &sent;
    ctx.jpeg_stats = [this](uint64_t px, double ms) {
        m_stats[s_jpeg_px].add(now(), px);
        m_stats[s_jpeg_ms].add(now(), uint64_t(ms));
    };
    // Lets the JPEG writer send a rectangle losslessly through the same body and the same record
    // of sent areas. ctx is captured by reference and must outlive the call.
    ctx.zrle_send = [this, &ctx](const Rect &r) { return lossless_send(ctx, r); };
    ctx.zrle_allowed = m_zrle_listed;

    // Copies come before the changed rectangles because the viewer copies from its own picture;
    // new pixels written first could overwrite a source.
    if (info.copied.non_empty()) {
        std::vector<Rect> rects;
        // The delta is destination minus source, and the order keeps one copy from overwriting the
        // source of the next. When content moves up by 20, the delta is -20 and the top rectangles
        // go first; the one at y 100 reads from y 120.
        info.copied.get_rects(rects, info.copy_delta.x < 1, info.copy_delta.y < 1);
        if (debug())
            log().fmt_verbose("copy rects %1%", uint32_t(rects.size()));
        for (const Rect &r : rects) {
            body.header(r, encoding::copy_rect);
            write_copy_source(body, copy_source{uint32_t(r.x - info.copy_delta.x), uint32_t(r.y - info.copy_delta.y)});
        }
        sent.copied_sent.union_with(info.copied);
    }
    bool failed = false;
    if (pixels && info.changed.non_empty()) {
        std::vector<Rect> rects;
        info.changed.get_rects(rects);
        if (debug())
            log().fmt_verbose("changed rects %1%", uint32_t(rects.size()));
        for (const Rect &r : rects) {
            bool ok;
            if (m_preferred == encoding::jpg) {
                const uint32_t before = body.count;
                ok = jpeg_write_rect(body, m_jpeg, ctx, r);
                // A JPEG or trial-ZRLE rectangle is one written rectangle;
                // zrle_send counted its own.
                if (body.count == before)
                    ++body.count;
            } else {
                ok = lossless_send(ctx, r);
            }
            // The rest stays in the tracker. The flag also leaves out the idle part below, which
            // must not use up room while real changes are waiting.
            if (!ok) {
                failed = true;
                break;
            }
        }
    }
    // Comes after the changed rectangles, which would otherwise be drawn over the cursor.
    if (draw && pixels) {
        // The clamping below moves the rectangle without making it smaller, which works only if it
        // fits into the picture.
        if (m_cursor_w < 0 || m_cursor_h < 0 || m_cursor_w > m_frame_state.width || m_cursor_h > m_frame_state.height) {
            log().fmt_verbose("we should render cursor, but sizes are invalid");
        } else {
            if (debug())
                log().fmt_verbose("render cursor");
            // Shifted, not cut: in a picture 1920 wide, a cursor 32 wide at x 1900 would end at
            // 1932, so its rectangle moves to x 1888.
            Rect d = draw_rect;
            d.x = std::max(0, d.x);
            d.y = std::max(0, d.y);
            if (d.x + d.width > m_frame_state.width)
                d.x = m_frame_state.width - d.width;
            if (d.y + d.height > m_frame_state.height)
                d.y = m_frame_state.height - d.height;
            const uint64_t row = uint64_t(d.width) * 4;
            m_render_scratch.resize(row * uint64_t(d.height) + 4);
            uint8_t *scratch = m_render_scratch.data();
            const int32_t sx = d.x + ctx.source.origin_x, sy = d.y + ctx.source.origin_y;
            // Starts from the screen's pixels, so that transparent parts of the shape show what
            // lies beneath. The frame's own buffer is left unpainted.
            for (int32_t y = 0; y < d.height; ++y)
                std::memcpy(scratch + y * row, pixels + int64_t(sy + y) * stride + int64_t(sx) * 4, row);
            const int32_t mask_row = (m_cursor_w + 7) / 8;
            const int32_t cx = d.x - draw_rect.x, cy = d.y - draw_rect.y;
            for (int32_t y = 0; y < d.height; ++y)
                for (int32_t x = 0; x < d.width; ++x) {
                    const int32_t px = x - cx, py = y - cy;
                    if (px < 0 || py < 0 || px >= m_cursor_w || py >= m_cursor_h)
                        continue;
                    // The leftmost pixel is the highest bit: px 10 is in byte 1 of its row, bit
                    // 0x20. Clear bits, and pixels past the end of the mask, leave the screen's
                    // pixel in place.
                    const uint64_t mi = uint64_t(py) * mask_row + uint64_t(px / 8);
                    if (mi >= m_cursor_mask.size() || !(m_cursor_mask.data()[mi] & (0x80 >> (px % 8))))
                        continue;
                    const uint8_t *c = m_cursor_pixels.data() + (uint64_t(py) * m_cursor_w + px) * 4;
                    // Builds the value with the fourth byte set to 0: bytes 10 20 30 FF in
                    // hexadecimal give 0x00302010.
                    const uint32_t v = uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | c[0];
                    std::memcpy(scratch + y * row + uint64_t(x) * 4, &v, 4);
                }
            // A copy that reads from the scratch instead of the frame. The negated origin maps
            // desktop position d to the scratch's first pixel, so the rectangle can keep its
            // desktop coordinates.
            rect_context cursor_ctx = ctx;
            pixel_translator from_scratch;
            from_scratch.set_formats(frame->format, nullptr, m_client_format);
            cursor_ctx.source.translator = &from_scratch;
            cursor_ctx.source.pixels = scratch;
            cursor_ctx.source.stride = int64_t(row);
            cursor_ctx.source.origin_x = -d.x;
            cursor_ctx.source.origin_y = -d.y;
            // Passing a position keeps this area out of the record of sent pixels, as the viewer
            // now has the cursor there.
            lossless_send(cursor_ctx, d, &d);
            m_cursor_drawn = true;
            // undraw_cursor needs the rectangle really written, not the one before the shift.
            m_drawn_rect = d;
        }
    }
    // The idle areas are sent again without loss, and only when all changed rectangles went out.
    if (pixels && !failed && info.idle.non_empty()) {
        if (m_caps[back_buffer])
            body.header(Rect{1, 0, 0, 1}, encoding::back_buffer);
        std::vector<Rect> rects;
        info.idle.get_rects(rects);
        if (debug())
            log().fmt_verbose("updated rects %1%", uint32_t(rects.size()));
        rect_context lossless = ctx;
        lossless.jpeg_level = 0;
        // These rectangles are recorded as refreshed instead, so the usual record is switched off
        // for them.
        lossless.sent = nullptr;
        for (const Rect &r : rects) {
            // A rectangle that went out only in part is not recorded as refreshed.
            if (!lossless_send(lossless, r))
                break;
            sent.refreshed.add_rect(r);
        }
    }
    Region completed;
    // Runs after the last pixel rectangle, so the tracker learns of everything that was sent.
    // sent.completed is read only after this call.
    m_tracker.commit_sent(completed, sent);
    if (sent.completed.non_empty() && m_caps[back_buffer]) {
        std::vector<Rect> rects;
        sent.completed.get_rects(rects);
        // The width carries the number of items that follow. However long the list is, it counts
        // as one rectangle in the update.
        write_rect_header(body, rect_header{0, 1, int32_t(rects.size()), 0, encoding::back_buffer});
        ++body.count;
        for (const Rect &r : rects)
            write_back_buffer_item(body, rect_header{r.x, r.y, r.width, r.height, 0});
        if (debug())
            log().fmt_verbose("idle rects %1%", uint32_t(rects.size()));
    } else if (m_caps[back_buffer] && info.idle.non_empty()) {
        // A viewer that switched to buffer 1 for the idle area is switched
        // back by the update's closing rectangle.
        body.header(Rect{0, 0, 0, 0}, encoding::back_buffer);
    }
    body.flush();
    // Written only now because the count is final only when the body is. The finished body follows
    // it into the encoder's stream.
    write_update_header(*this, m_caps[compact], body.count);
    write_netbuf(*this, body.buffer());
    m_stats[s_encode].add(now(), uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - encode_start)
                                               .count()));
    // Counts everything put into the encoder's stream since the last reset, so a clipboard text or
    // colour map sent ahead of the update is included.
    const uint64_t bytes = written;
    flush_output();
    written = 0;
    m_stats[s_bytes].add(now(), bytes);
    // The request is answered. Changes that did not go out wait in the tracker for the next
    // requested region.
    m_requested.clear();
    m_last_request = now();
}

} // namespace kvsc
