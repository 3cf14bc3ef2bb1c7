#include "mac_driver.h"

#include <platform/dispatch/main_queue.h>
#include <platform/display/x11_display.h>

#include <kvsc/protocol_log.h>

#include "tile_compare.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/platform.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace kvsc::mac {
namespace {

const mirn::fmt_dbg &driver_log()
{
    static const mirn::fmt_dbg log("mac_driver");
    return log;
}

// The "osx" debug channel: written only when its bit is set.
template <class... Args>
void osx_log(const std::string &templ, const Args &...args)
{
    static const mirn::fmt_dbg log("mac_driver");
    if (protocol_log_on(log_bit::osx))
        log.fmt_verbose(templ, args...);
}

const mirn::fmt_dbg &capture_log()
{
    static const mirn::fmt_dbg log("display stream capture block");
    return log;
}

uint32_t relative_ms()
{
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

} // namespace

bool os_at_least(int n)
{
    int major = 0, minor = 0;
    mirn::os_version_osx(major, minor);
    return major > 10 || (major == 10 && minor >= n);
}

void fill_screens(Rect &bounds, std::vector<screen_info> &screens)
{
    screens.clear();
    platform::display::connection x;
    const std::vector<platform::display::monitor> monitors = x.monitors();
    if (monitors.empty())
        throw mirn::exception("fill");
    // Desktop coordinates start at the first (primary) screen's corner.
    const int32_t ox = monitors.front().area.x, oy = monitors.front().area.y;
    Region all;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const platform::display::rect &a = monitors[i].area;
        screen_info s;
        s.display_id = uint32_t(i + 1);
        s.x = a.x - ox;
        s.y = a.y - oy;
        s.width = a.width;
        s.height = a.height;
        s.pixel_width = uint32_t(std::max(0, a.width));
        s.pixel_height = uint32_t(std::max(0, a.height));
        s.name = "monitor:" + std::to_string(i);
        s.root_x = a.x;
        s.root_y = a.y;
        all.add_rect({s.x, s.y, s.width, s.height});
        screens.push_back(std::move(s));
    }
    bounds = all.bounding_rect();
}

std::vector<monitor_info> get_monitors()
{
    Rect bounds;
    std::vector<screen_info> screens;
    fill_screens(bounds, screens);
    std::vector<monitor_info> out;
    for (const screen_info &s : screens)
        out.push_back({s.name, {s.x - bounds.x, s.y - bounds.y, s.width, s.height}});
    return out;
}

pixel_format frame_pixel_format()
{
    pixel_format f;
    f.bits_per_pixel = 32;
    f.depth = 24;
    f.big_endian = false;
    f.true_colour = true;
    f.red_max = f.green_max = f.blue_max = 255;
    f.red_shift = 16;
    f.green_shift = 8;
    f.blue_shift = 0;
    return f;
}

mac_desktop_frame::mac_desktop_frame(const Rect &area, const pixel_format &fmt)
    : width(std::max(0, area.width)), height(std::max(0, area.height)),
      m_pixels(size_t(width) * size_t(height + 32) * 4)
{
    format = fmt;
    size_w = width;
    size_h = height;
}

const uint8_t *mac_desktop_frame::get_buffer(int32_t &stride) const
{
    stride = width * 4;
    return m_pixels.data();
}

mac_driver::mac_driver(post_fn post) : m_post(std::move(post))
{
    background_hold_counter::get();
    // The first settings record decides about the background; effects keep
    // their default, so only a later change takes that hold.
    settings.disable_background = false;
    m_input = std::make_unique<mac_input>();
    m_x = std::make_unique<platform::display::connection>();
    m_pointer_watched = m_x->watch_pointer();
    driver_log().fmt_verbose("starting");
    stop();
    init_capture();
    // Display reconfiguration: a watcher with its own connection. It is
    // subscribed here, and the server has taken the subscription before the
    // driver exists, so a change made right after is seen however late the
    // thread starts. Cleared here, not in the thread, so a destructor right
    // away still stops it.
    m_watch_stop = false;
    try {
        auto watch = std::make_unique<platform::display::connection>();
        watch->watch_screen_changes();
        watch->sync();
        m_watch_thread = std::thread([this, x = std::move(watch)] { watch_loop(*x); });
    } catch (const mirn::exception &e) {
        driver_log().fmt_verbose("reconfiguration watch stopped: %1%", e.description());
    }
    m_x->screensaver_suspend(true);
    handlers_start();
    m_clip = std::make_unique<clipboard_state>();
}

mac_driver::~mac_driver()
{
    driver_log().fmt_verbose("destructor called");
    stop();
    if (m_last_mask != 0) {
        try {
            // Not pointer_event: settling the keys waits on the main queue,
            // which nothing may be draining while the driver ends.
            inject_pointer(0, m_last_x, m_last_y);
        } catch (const mirn::exception &) {
        }
    }
    try {
        m_x->screensaver_suspend(false);
    } catch (const mirn::exception &) {
    }
}

void mac_driver::stop()
{
    m_watch_stop = true;
    if (m_watch_thread.joinable())
        m_watch_thread.join();
    handlers_stop();
}

void mac_driver::init_capture()
{
    {
        // The reconfiguration watcher may reset the tracker meanwhile.
        std::scoped_lock lock(m_lock, m_composite_lock);
        m_tracker.reset();
    }
    fill_screens(m_bounds, m_screens);
    m_origin_x = m_screens.front().root_x;
    m_origin_y = m_screens.front().root_y;
    const Rect old = m_capture;
    m_capture = {0, 0, -1, -1};
    bool found = false;
    for (const screen_info &s : m_screens) {
        if (!m_selected.empty() && s.name == m_selected) {
            m_capture = {s.x, s.y, s.width, s.height};
            found = true;
        }
    }
    if (!found) {
        m_capture = m_bounds;
        m_selected.clear();
    }
    if (m_frame && !(old.x == m_capture.x && old.y == m_capture.y && old.width == m_capture.width &&
                     old.height == m_capture.height))
        m_frame = new mac_desktop_frame(m_capture, frame_pixel_format());
    {
        std::lock_guard lock(m_composite_lock);
        m_composite.assign(size_t(std::max(0, m_capture.width)) * size_t(std::max(0, m_capture.height)) * 4, 0);
    }
    osx_log("Initialized IOSurface with size:%1%x%2%", m_capture.width, m_capture.height);
    std::scoped_lock lock(m_lock, m_composite_lock);
    m_tracker.add_changed(Region(m_capture));
}

void mac_driver::open_device(const std::string &name)
{
    const bool changed = name != m_selected;
    const bool was_started = m_started;
    m_selected = name;
    if (was_started)
        handlers_stop();
    if (changed)
        init_capture();
    if (!m_frame)
        m_frame = new mac_desktop_frame(m_capture, frame_pixel_format());
    if (was_started)
        handlers_start();
}

bool mac_driver::get_frame_format(Rect *area, pixel_format *format)
{
    if (!m_frame)
        return false;
    if (area)
        *area = m_capture;
    if (format)
        *format = frame_pixel_format();
    return true;
}

void mac_driver::handlers_start()
{
    osx_log("handlers_start");
    handlers_stop();
    m_stream_method = os_at_least(8) && settings.desktop_driver != 1;
    m_capture_stop = false;
    m_capture_thread = std::thread([this] { capture_loop(); });
    m_started = true;
    osx_log("setting started to true");
}

void mac_driver::handlers_stop()
{
    osx_log("handlers_stop");
    m_capture_stop = true;
    // Joining drains the capture thread: no handler runs afterwards.
    if (m_capture_thread.joinable())
        m_capture_thread.join();
    m_started = false;
    osx_log("setting started to false");
}

void mac_driver::capture_loop()
{
    using clock = std::chrono::steady_clock;
    try {
        platform::display::connection x;
        x.watch_damage();
        const Rect cap = m_capture;
        const bool stream = m_stream_method;
        // Root coordinates are desktop ones shifted by the primary's corner.
        const int32_t ox = m_origin_x, oy = m_origin_y;
        std::vector<Rect> pending;
        bool first = true;
        // A capture is due a minimum frame time after the last one began
        // (at once for the first): the loop sleeps until then, or until
        // damage arrives after it, and captures right away.
        auto due = clock::now();
        while (!m_capture_stop) {
            // With a capture waiting for its time, further damage need not
            // wake the loop: it sleeps until then and takes in what came.
            // Every wait is bounded, so that a stop is seen.
            if (stream && (first || !pending.empty()) && m_reconfiguring.load() == 0) {
                const auto now = clock::now();
                if (now < due)
                    std::this_thread::sleep_for(std::min<clock::duration>(due - now, std::chrono::milliseconds(50)));
            } else {
                x.wait(50);
            }
            platform::display::event_batch batch;
            x.pump(batch);
            for (const auto &r : batch.damage)
                pending.push_back({r.x - ox, r.y - oy, r.width, r.height});
            if (!stream) {
                // Refresh method: record only; the grab reads the pixels.
                if (!pending.empty()) {
                    Region changed;
                    changed.add_rects(pending.data(), pending.size());
                    std::lock_guard lock(m_lock);
                    m_tracker.add_changed(changed);
                    pending.clear();
                }
                continue;
            }
            if (clock::now() < due || m_reconfiguring.load() != 0)
                continue;
            // The first frame of a stream is the whole screen, all of it
            // reported: what the composite held may be older than the
            // viewer's picture (the refresh method ran meanwhile).
            const bool whole = first;
            if (first) {
                pending.assign(1, cap);
                first = false;
            }
            if (pending.empty())
                continue;
            due = clock::now() + minimum_frame_time;
            Region damaged;
            damaged.add_rects(pending.data(), pending.size());
            pending.clear();
            damaged.intersect_rect(cap);
            if (capture_damage(x, damaged, whole))
                changes_arrived();
        }
    } catch (const mirn::exception &e) {
        capture_log().fmt_verbose("capture stopped: %1%", e.description());
    }
}

bool mac_driver::capture_damage(platform::display::connection &x, const Region &damaged, bool report_all)
{
    const Rect cap = m_capture;
    const int32_t ox = m_origin_x, oy = m_origin_y;
    std::vector<Rect> boxes, differing;
    damaged.get_rects(boxes);
    if (boxes.empty())
        return false;
    // One read of the damage's bounding rectangle rather than one a box:
    // every read is a round trip to the server, and scattered small damage
    // would make dozens of them a capture. Read outside the lock, so a grab
    // waits only for the comparison.
    const Rect bounds = damaged.bounding_rect();
    platform::display::pixels_view view;
    if (!x.capture_view({bounds.x + ox, bounds.y + oy, bounds.width, bounds.height}, view) ||
        view.area.width <= 0 || view.area.height <= 0)
        return false;
    const Rect got{view.area.x - ox, view.area.y - oy, view.area.width, view.area.height};
    std::lock_guard lock(m_composite_lock);
    for (Rect b : boxes) {
        if (!b.intersect(got))
            continue;
        const uint8_t *now = view.data + int64_t(b.y - got.y) * view.stride + int64_t(b.x - got.x) * 4;
        uint8_t *previous = m_composite.data() + (int64_t(b.y - cap.y) * cap.width + (b.x - cap.x)) * 4;
        if (!report_all) {
            changed_tiles(now, view.stride, previous, cap.width * 4, b, compare_tile, differing);
            continue;
        }
        for (int32_t row = 0; row < b.height; ++row)
            std::memcpy(previous + int64_t(row) * cap.width * 4, now + int64_t(row) * view.stride,
                        size_t(b.width) * 4);
        differing.push_back(b);
    }
    if (differing.empty())
        return false;
    // Reported once the whole capture is in, so that it makes one update: a
    // grab in between sends none of it yet, and the next one all of it.
    Region changed;
    changed.add_rects(differing.data(), differing.size());
    m_tracker.add_changed(changed);
    return true;
}

void mac_driver::watch_loop(platform::display::connection &x)
{
    try {
        while (!m_watch_stop) {
            if (!x.wait(50))
                continue;
            platform::display::event_batch batch;
            x.pump(batch);
            if (batch.screen_changed) {
                on_display_reconfiguration(1, true);
                on_display_reconfiguration(1, false);
            }
        }
    } catch (const mirn::exception &e) {
        driver_log().fmt_verbose("reconfiguration watch stopped: %1%", e.description());
    }
}

void mac_driver::on_display_reconfiguration(uint32_t display, bool begin)
{
    ++m_reconfiguring;
    std::scoped_lock lock(m_lock, m_composite_lock);
    if (begin) {
        m_reconfiguring_displays.insert(display);
        m_capture_stop = true;  // the capture thread ends; reconfigured joins it
        m_tracker.reset();
    } else {
        m_reconfiguring_displays.erase(display);
        if (m_reconfiguring_displays.empty() && m_post) {
            mirn::refc_obj<mac_driver> self(this);
            m_post([self] { self->reconfigured(); });
        }
    }
}

void mac_driver::reconfigured()
{
    osx_log("reconfigured");
    m_reconfiguring = 0;
    {
        std::lock_guard lock(m_lock);
    }
    handlers_stop();
    init_capture();
    handlers_start();
}

frame_ref mac_driver::grab_frame(int32_t, const Rect &)
{
    if (!m_frame)
        throw mirn::exception("get");
    mac_desktop_frame &frame = *m_frame;
    frame.reset();
    frame.pointer_moved = false;
    frame.cursor_changed = false;
    Region all;
    {
        std::lock_guard lock(m_stream_method ? m_composite_lock : m_lock);
        frame.changed.swap(m_tracker.changed);
        frame.copied.swap(m_tracker.copied);
        frame.copy_delta = m_tracker.copy_delta;
        m_tracker.changed.clear();
        m_tracker.copied.clear();
        all = frame.changed;
        all.union_with(frame.copied);
        // The composite differs from the frame only where a capture reported
        // a change since the last grab, so only that is copied, under the
        // same hold of the lock as the report taken over.
        if (m_stream_method && all.non_empty())
            copy_composite(frame, all);
    }
    frame.driver_id = m_stream_method ? 6 : 2;
    if (all.non_empty()) {
        if (!m_stream_method && m_reconfiguring.load() == 0) {
            for (const screen_info &s : m_screens) {
                Region part = all;
                part.intersect_rect({s.x, s.y, s.width, s.height});
                if (part.empty())
                    continue;
                const Rect b = part.bounding_rect();
                Rect in_frame = b;
                in_frame.intersect(m_capture);
                if (in_frame.width <= 0 || in_frame.height <= 0)
                    continue;
                uint8_t *dst = frame.buffer() +
                               (int64_t(in_frame.y - m_capture.y) * frame.width + (in_frame.x - m_capture.x)) * 4;
                m_x->capture({in_frame.x + m_origin_x, in_frame.y + m_origin_y, in_frame.width, in_frame.height}, dst,
                             frame.width * 4);
            }
        }
        frame.changed.translate(-m_capture.x, -m_capture.y);
        frame.copied.translate(-m_capture.x, -m_capture.y);
    }
    int32_t px = 0, py = 0;
    current_pointer_position(px, py);
    if (px != frame.pointer_x || py != frame.pointer_y) {
        frame.pointer_x = px;
        frame.pointer_y = py;
        frame.pointer_moved = true;
    }
    cursor_step(frame);
    frame.clipboard_changed = get_text(frame.clipboard_text);
    return frame_ref(m_frame.raw());
}

void mac_driver::copy_composite(mac_desktop_frame &frame, const Region &area)
{
    const Rect cap = m_capture;
    const int64_t stride = int64_t(frame.width) * 4;
    // The frame and the composite are the capture rectangle's size, unless a
    // reconfiguration is replacing them: then nothing is copied, and the
    // whole screen is reported again once it is done.
    if (int64_t(frame.width) != std::max(0, cap.width) || int64_t(frame.height) != std::max(0, cap.height) ||
        uint64_t(stride) * uint64_t(frame.height) > m_composite.size())
        return;
    std::vector<Rect> rects;
    area.get_rects(rects);
    for (Rect r : rects) {
        if (!r.intersect(cap))
            continue;
        const int64_t offset = int64_t(r.y - cap.y) * stride + int64_t(r.x - cap.x) * 4;
        const uint8_t *from = m_composite.data() + offset;
        uint8_t *to = frame.buffer() + offset;
        if (r.width == frame.width) {
            std::memcpy(to, from, size_t(stride) * size_t(r.height));
            continue;
        }
        for (int32_t row = 0; row < r.height; ++row)
            std::memcpy(to + row * stride, from + row * stride, size_t(r.width) * 4);
    }
}

void mac_driver::current_pointer_position(int32_t &x, int32_t &y)
{
    // Asked of the server only when it may have moved: a motion event came,
    // this driver moved it, or a while passed (a warp makes no motion event).
    const unsigned events = m_pointer_watched ? m_x->pointer_events() : 3u;
    if (events & 2u)
        m_cursor_stale = true;
    const auto now = std::chrono::steady_clock::now();
    if ((events & 1u) || m_pointer_stale || now - m_pointer_read >= pointer_reread) {
        m_pointer_stale = false;
        m_pointer_read = now;
        m_x->pointer(m_root_pointer_x, m_root_pointer_y);
    }
    x = m_root_pointer_x - (m_origin_x + m_capture.x);
    y = m_root_pointer_y - (m_origin_y + m_capture.y);
}

void mac_driver::cursor_step(mac_desktop_frame &frame)
{
    // Read only after the server told of a change (the pointer's events
    // were just taken in by current_pointer_position).
    if (m_pointer_watched && !m_cursor_stale)
        return;
    platform::display::cursor_image image;
    if (!m_x->cursor(image))
        return;
    m_cursor_stale = false;
    // The serial tells a new cursor even when size and hotspot stay.
    if (m_have_cursor_serial && image.serial == m_cursor_serial)
        return;
    m_have_cursor_serial = true;
    m_cursor_serial = image.serial;
    const size_t n = size_t(image.width) * size_t(image.height) * 4;
    if (n == 0)
        return;
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < image.argb.size(); ++i) {
        const uint32_t p = image.argb[i];
        data[i * 4 + 0] = uint8_t(p);
        data[i * 4 + 1] = uint8_t(p >> 8);
        data[i * 4 + 2] = uint8_t(p >> 16);
        data[i * 4 + 3] = uint8_t(p >> 24);
    }
    if (m_cursor_cache == data)
        return;
    m_cursor_cache = data;
    frame.cursor.width = image.width;
    frame.cursor.height = image.height;
    frame.cursor.hotspot_x = image.xhot;
    frame.cursor.hotspot_y = image.yhot;
    frame.cursor.pixels.resize(data.size());
    std::memcpy(frame.cursor.pixels.data(), data.data(), data.size());
    normalise_cursor(frame.cursor, false);
    frame.cursor_changed = true;
    driver_log().fmt_verbose("updating cursor: %1% x %2%", image.width, image.height);
}

bool mac_driver::poll_local_pointer()
{
    int32_t x = 0, y = 0;
    current_pointer_position(x, y);
    const uint32_t now = clock ? clock() : relative_ms();
    if (x != m_last_x || y != m_last_y)
        m_activity.add_mouse(x, y, now);
    return m_activity.recently_active(now);
}

void mac_driver::pointer_event(uint32_t mask, int32_t x, int32_t y)
{
    // Keys go out on the main queue's connection; the server orders two
    // connections by nothing but arrival.
    if (m_input->keys_unsettled()) {
        mac_input *input = m_input.get();
        platform::dispatch::main_queue::get().sync([input] { input->settle(); });
    }
    inject_pointer(mask, x, y);
}

void mac_driver::inject_pointer(uint32_t mask, int32_t x, int32_t y)
{
    m_last_x = x;
    m_last_y = y;
    m_pointer_stale = true;
    const uint32_t previous = m_last_mask;
    m_last_mask = mask & 7;
    const int32_t dx = m_origin_x + m_capture.x + x, dy = m_origin_y + m_capture.y + y;
    if (mask & (8 | 16)) {
        // One click of button 4 or 5 per wheel step; nothing else with it.
        for (unsigned button : {4u, 5u}) {
            if (mask & (button == 4 ? 8u : 16u)) {
                m_x->fake_button(button, true);
                m_x->fake_button(button, false);
            }
        }
        m_x->sync();
        m_last_mask = previous;
        return;
    }
    // X buttons 1 left, 2 middle, 3 right from the protocol bits.
    const bool swap = settings.swap_mouse23_buttons;
    const uint32_t bit_for[4] = {0, 0x1, swap ? 0x4u : 0x2u, swap ? 0x2u : 0x4u};
    m_x->fake_motion(dx, dy);
    for (unsigned button = 1; button <= 3; ++button) {
        const bool now = (mask & bit_for[button]) != 0, before = (previous & bit_for[button]) != 0;
        if (now != before)
            m_x->fake_button(button, now);
    }
    m_x->sync();
}

void mac_driver::key_event(uint8_t down, uint32_t method, uint32_t key)
{
    mac_input *input = m_input.get();
    platform::dispatch::main_queue::get().sync([=] { input->mac_keyboard(down != 0, method, key); });
}

void mac_driver::set_clipboard(const std::string &utf8) { m_clip->set_text(utf8); }

bool mac_driver::get_text(std::string &out) { return m_clip->get_text(out); }

void mac_driver::apply_settings(const encoder_settings &next)
{
    if (next.disable_background != settings.disable_background)
        m_hold_background.want(next.disable_background);
    if (next.disable_effects != settings.disable_effects)
        m_hold_effects.want(next.disable_effects);
    if (next.desktop_driver == settings.desktop_driver) {
        desktop_driver::apply_settings(next);
        return;
    }
    const bool was_started = m_started;
    desktop_driver::apply_settings(next);
    if (was_started) {
        handlers_stop();
        handlers_start();
    }
}

} // namespace kvsc::mac
