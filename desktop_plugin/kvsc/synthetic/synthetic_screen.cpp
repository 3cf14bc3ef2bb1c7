#include "synthetic_screen.h"

#include "png_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace kvsc::synthetic {

// The pixels of the last frame let go, kept for the next grab: when they
// are the last grab's, only what changed since is copied into them.
struct frame_buffer_pool {
    std::mutex lock;
    std::vector<uint32_t> spare;
    uint64_t spare_grab = 0;

    void give_back(std::vector<uint32_t> &&pixels, uint64_t grab)
    {
        std::lock_guard<std::mutex> l(lock);
        if (grab >= spare_grab || spare.empty()) {
            spare = std::move(pixels);
            spare_grab = grab;
        }
    }
    // The spare buffer, and whether it holds the pixels of grab `last`.
    bool take(std::vector<uint32_t> &out, uint64_t last)
    {
        std::lock_guard<std::mutex> l(lock);
        out = std::move(spare);
        spare.clear();
        return spare_grab == last && !out.empty();
    }
};

namespace {

class synthetic_frame final : public desktop_frame {
public:
    explicit synthetic_frame(std::shared_ptr<frame_buffer_pool> pool) : m_pool(std::move(pool)) {}
    ~synthetic_frame() override { m_pool->give_back(std::move(pixels), grab); }
    const uint8_t *get_buffer(int32_t &stride) const override
    {
        stride = width * 4;
        return reinterpret_cast<const uint8_t *>(pixels.data());
    }
    std::vector<uint32_t> pixels;
    int32_t width = 0;
    uint64_t grab = 0;

private:
    std::shared_ptr<frame_buffer_pool> m_pool;
};

class synthetic_clipboard final : public clipboard_driver {
public:
    explicit synthetic_clipboard(mirn::refc_obj<screen_driver> screen) : m_screen(std::move(screen)) {}
    void set_text(const std::string &utf8) override { m_screen->set_clipboard(utf8); }
    bool get_text(std::string &utf8) override
    {
        // The screen's clipboard as the local user left it.
        utf8 = m_last;
        return false;
    }

private:
    mirn::refc_obj<screen_driver> m_screen;
    std::string m_last;
};

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF); }

} // namespace

bool scene_from_name(const std::string &name, scene &out)
{
    static const struct {
        const char *name;
        scene s;
    } names[] = {{"static", scene::still}, {"moving window", scene::moving_window},
                 {"text scroll", scene::text_scroll}, {"video", scene::video}};
    for (const auto &n : names) {
        if (name == n.name) {
            out = n.s;
            return true;
        }
    }
    return false;
}

const char *scene_name(scene s)
{
    switch (s) {
    case scene::still: return "static";
    case scene::moving_window: return "moving window";
    case scene::text_scroll: return "text scroll";
    case scene::video: return "video";
    case scene::recorded: return "recorded";
    }
    return "";
}

screen_driver::screen_driver(const screen_config &config)
    : m_config(config), m_rng(config.seed), m_buffers(std::make_shared<frame_buffer_pool>())
{
    if (m_config.kind == scene::recorded) {
        if (!m_config.run || m_config.run->frames.empty())
            throw std::invalid_argument("a recorded scene needs a run");
        m_config.width = m_config.run->width;
        m_config.height = m_config.run->height;
    }
    const int32_t w = std::max(m_config.width, 1), h = std::max(m_config.height, 1);
    m_config.width = w;
    m_config.height = h;
    if (m_config.monitors.empty())
        m_config.monitors.push_back(Rect{0, 0, w, h});
    m_pixels.assign(size_t(w) * size_t(h), 0);
    draw_background(Rect{0, 0, w, h});
    m_window_rect = Rect{w / 8, h / 8, std::max(w / 3, 1), std::max(h / 3, 1)};
    m_window.resize(size_t(m_window_rect.width) * size_t(m_window_rect.height));
    for (int32_t y = 0; y < m_window_rect.height; ++y)
        for (int32_t x = 0; x < m_window_rect.width; ++x)
            m_window[size_t(y) * size_t(m_window_rect.width) + size_t(x)] =
                (y < 6) ? rgb(40, 60, 200) : rgb(240 - (x * 3) % 64, 240 - (y * 5) % 64, 230);
    m_text_area = Rect{4, 4, std::max(w - 8, 1), std::max((h - 8) / m_line * m_line, m_line)};
    m_text_area.height = std::min(m_text_area.height, h - 4);
    m_video_area = Rect{w / 4, h / 4, std::max(w / 2, 1), std::max(h / 2, 1)};
    if (m_config.kind == scene::moving_window)
        draw_window();
    if (m_config.kind == scene::text_scroll)
        for (int32_t y = m_text_area.y; y + m_line <= m_text_area.y + m_text_area.height; y += m_line)
            draw_text_line(y);
    if (m_config.kind == scene::video)
        draw_video();
    if (m_config.kind == scene::recorded)
        m_config.run->apply(0, m_pixels);
    m_cursor.width = m_cursor.height = 0;  // invisible: the built-in arrow
}

void screen_driver::draw_background(const Rect &a)
{
    const uint32_t s = m_config.seed;
    for (int32_t y = std::max(a.y, 0); y < std::min(a.y + a.height, m_config.height); ++y)
        for (int32_t x = std::max(a.x, 0); x < std::min(a.x + a.width, m_config.width); ++x)
            m_pixels[size_t(y) * size_t(m_config.width) + size_t(x)] =
                ((x / 16 + y / 16) & 1) ? rgb(30 + s % 50, 90, 120) : rgb(40 + (x + s) % 32, 100, 130 + y % 16);
}

void screen_driver::draw_window()
{
    const Rect &r = m_window_rect;
    for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(&m_pixels[size_t(r.y + y) * size_t(m_config.width) + size_t(r.x)],
                    &m_window[size_t(y) * size_t(r.width)], size_t(r.width) * 4);
}

void screen_driver::draw_text_line(int32_t top)
{
    // A line of "glyphs": dark strokes of random widths on white.
    const Rect &a = m_text_area;
    for (int32_t y = top; y < top + m_line && y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x)
            m_pixels[size_t(y) * size_t(m_config.width) + size_t(x)] = rgb(255, 255, 255);
    int32_t x = a.x + 2;
    while (x + 6 < a.x + a.width) {
        const int32_t glyph = 2 + int32_t(m_rng() % 5);
        for (int32_t y = top + 1; y < top + m_line - 1; ++y)
            for (int32_t gx = x; gx < x + glyph; ++gx)
                if ((m_rng() & 3) != 0)
                    m_pixels[size_t(y) * size_t(m_config.width) + size_t(gx)] = rgb(20, 20, 30);
        x += glyph + 1 + int32_t(m_rng() % 4 == 0 ? 4 : 0);
    }
}

void screen_driver::draw_video()
{
    const Rect &a = m_video_area;
    const int64_t t = m_frame;
    for (int32_t y = a.y; y < a.y + a.height; ++y)
        for (int32_t x = a.x; x < a.x + a.width; ++x) {
            const uint32_t noise = m_rng() & 0x1F;
            m_pixels[size_t(y) * size_t(m_config.width) + size_t(x)] =
                rgb(uint32_t(x * 2 + t * 5) + noise, uint32_t(y * 3 + t * 3) + noise, uint32_t(x + y + t * 7));
        }
}

void screen_driver::step()
{
    ++m_frame;
    switch (m_config.kind) {
    case scene::still:
        break;
    case scene::moving_window: {
        Rect old = m_window_rect;
        Rect next = old;
        if (next.x + m_dx < 0 || next.x + next.width + m_dx > m_config.width)
            m_dx = -m_dx;
        if (next.y + m_dy < 0 || next.y + next.height + m_dy > m_config.height)
            m_dy = -m_dy;
        next.x += m_dx;
        next.y += m_dy;
        m_window_rect = next;
        draw_background(old);
        draw_window();
        m_pending.add_copied(Region(next), point{next.x - old.x, next.y - old.y});
        m_pending.add_changed(Region(old) - Region(next));
        break;
    }
    case scene::text_scroll: {
        const Rect &a = m_text_area;
        for (int32_t y = a.y; y + m_line < a.y + a.height; ++y)
            std::memmove(&m_pixels[size_t(y) * size_t(m_config.width) + size_t(a.x)],
                         &m_pixels[size_t(y + m_line) * size_t(m_config.width) + size_t(a.x)], size_t(a.width) * 4);
        const int32_t strip = a.y + a.height - m_line;
        draw_text_line(strip);
        m_pending.add_copied(Region(Rect{a.x, a.y, a.width, a.height - m_line}), point{0, -m_line});
        m_pending.add_changed(Region(Rect{a.x, strip, a.width, m_line}));
        break;
    }
    case scene::video:
        draw_video();
        m_pending.add_changed(Region(m_video_area));
        break;
    case scene::recorded: {
        const recorded_run &run = *m_config.run;
        if (run.frames.size() < 2)
            break;
        const size_t index = 1 + size_t(m_frame - 1) % (run.frames.size() - 1);
        run.apply(index, m_pixels);
        for (const Rect &r : run.frames[index].rects)
            m_pending.add_changed(Region(r));
        break;
    }
    }
    if (m_config.kind != scene::still)
        changes_arrived();
}

bool screen_driver::dump_png(const std::string &path) const
{
    return write_png(path, m_pixels.data(), m_config.width, m_config.height, m_config.width);
}

void screen_driver::set_grab_error(int32_t delay, int32_t pause_reason, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error_delay = delay;
    m_error_pause = pause_reason;
    m_error_count = count;
}

void screen_driver::set_no_frame(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_no_frame = on;
}

void screen_driver::set_grab_delay_ms(int32_t ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_grab_delay = ms;
}

void screen_driver::set_local_user_active(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local_active = on;
}

void screen_driver::set_pointer(int32_t x, int32_t y)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_px = x;
    m_py = y;
    m_pointer_moved = true;
}

void screen_driver::set_cursor(const cursor_shape &cursor)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cursor.hotspot_x = cursor.hotspot_x;
    m_cursor.hotspot_y = cursor.hotspot_y;
    m_cursor.width = cursor.width;
    m_cursor.height = cursor.height;
    m_cursor.pixels.assign(cursor.pixels);
    m_cursor_changed = true;
}

void screen_driver::set_local_clipboard(const std::string &utf8)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clipboard = utf8;
    m_clipboard_changed = true;
}

void screen_driver::push_event(injected_event e)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    m_cv.notify_all();
}

std::vector<injected_event> screen_driver::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

bool screen_driver::wait_events(size_t count, int64_t timeout_ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_events.size() >= count; });
}

void screen_driver::open_device(const std::string &name)
{
    m_device = name;
    ++m_opens;
}

bool screen_driver::get_frame_format(Rect *area, pixel_format *format)
{
    if (!opened)
        return false;
    if (area)
        *area = Rect{0, 0, m_config.width, m_config.height};
    if (format)
        *format = pixel_format{};
    return true;
}

void screen_driver::pointer_event(uint32_t mask, int32_t x, int32_t y)
{
    injected_event e;
    e.kind = injected_event::pointer_call;
    e.a = mask;
    e.x = x;
    e.y = y;
    push_event(std::move(e));
}

void screen_driver::key_event(uint8_t down, uint32_t method, uint32_t key)
{
    injected_event e;
    e.kind = injected_event::key_call;
    e.a = down;
    e.b = method;
    e.key = key;
    push_event(std::move(e));
}

void screen_driver::set_clipboard(const std::string &utf8)
{
    injected_event e;
    e.kind = injected_event::clipboard_call;
    e.text = utf8;
    push_event(std::move(e));
}

frame_ref screen_driver::grab_frame(int32_t, const Rect &)
{
    int32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        delay = m_grab_delay;
        if (m_error_count > 0) {
            --m_error_count;
            throw desktop_frame::grab_error{m_error_delay, m_error_pause};
        }
        if (m_no_frame)
            return {};
    }
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // a slow capture device
    auto *frame = new synthetic_frame(m_buffers);
    frame_ref ref(frame);
    frame->width = m_config.width;
    // Everything the scene drew since the last grab lies in the pending
    // change and move: a spare buffer holding the last grab's pixels needs
    // only those.
    const bool current = m_buffers->take(frame->pixels, m_grabs) && !m_first &&
                         frame->pixels.size() == m_pixels.size();
    frame->grab = ++m_grabs;
    if (current) {
        const Region drawn = m_pending.changed.region() | m_pending.copied;
        std::vector<Rect> rects;
        drawn.get_rects(rects);
        for (const Rect &r : rects)
            for (int32_t y = r.y; y < r.y + r.height; ++y) {
                const size_t at = size_t(y) * size_t(m_config.width) + size_t(r.x);
                std::memcpy(&frame->pixels[at], &m_pixels[at], size_t(r.width) * 4);
            }
    } else {
        frame->pixels = m_pixels;
    }
    frame->fallback_w = m_config.width;
    frame->fallback_h = m_config.height;
    frame->driver_id = 1;
    if (m_first) {
        frame->add_changed(Region(Rect{0, 0, m_config.width, m_config.height}));
        m_first = false;
    } else {
        frame->changed = m_pending.changed;
        frame->copied = m_pending.copied;
        frame->copy_delta = m_pending.copy_delta;
    }
    m_pending.changed.clear();
    m_pending.copied.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    frame->pointer_x = m_px;
    frame->pointer_y = m_py;
    frame->pointer_moved = m_pointer_moved;
    m_pointer_moved = false;
    if (m_cursor_changed) {
        frame->cursor.hotspot_x = m_cursor.hotspot_x;
        frame->cursor.hotspot_y = m_cursor.hotspot_y;
        frame->cursor.width = m_cursor.width;
        frame->cursor.height = m_cursor.height;
        frame->cursor.pixels.assign(m_cursor.pixels);
        normalise_cursor(frame->cursor, false);
        frame->cursor_changed = true;
        m_cursor_changed = false;
    }
    if (m_clipboard_changed) {
        frame->clipboard_text = m_clipboard;
        frame->clipboard_changed = true;
        m_clipboard_changed = false;
    }
    return ref;
}

bool screen_driver::poll_local_pointer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_local_active;
}

std::vector<monitor_info> screen_driver::get_monitors()
{
    std::vector<monitor_info> list;
    for (size_t i = 0; i < m_config.monitors.size(); ++i)
        list.push_back(monitor_info{"monitor:" + std::to_string(i), m_config.monitors[i]});
    return list;
}

void screen_driver::register_factories()
{
    mirn::refc_obj<screen_driver> self(this);
    set_monitor_list_factory([self] { return self->get_monitors(); });
    set_clipboard_driver_factory([self] { return mirn::refc_obj<clipboard_driver>(new synthetic_clipboard(self)); });
}

} // namespace kvsc::synthetic
