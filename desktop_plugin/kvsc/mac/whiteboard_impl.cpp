#include "whiteboard_impl.h"
#include "mac_driver.h"
#include "pointer_picture.h"

#include <platform/dispatch/main_queue.h>
#include <platform/display/x11_overlay.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <X11/keysym.h>

#include <sstream>

namespace kvsc::mac {
namespace {

const mirn::fmt_dbg &wb_log()
{
    static const mirn::fmt_dbg log("whiteboard");
    return log;
}

constexpr uint32_t overlay0_colour = 0xFF0000, overlay1_colour = 0x0000FF;
// Where a compositing manager blends the overlay: its opacity, and the faint
// veil over the screen while the local user draws.
constexpr double overlay_alpha = 0.9;
constexpr uint32_t overlay1_fill = 0x1A030000;
constexpr int32_t line_width = 3;
constexpr int expiry_ms = 500, input_poll_ms = 20;

std::string rect_text(const Rect &r)
{
    std::ostringstream s;
    s << "{{" << r.x << ", " << r.y << "}, {" << r.width << ", " << r.height << "}}";
    return s.str();
}

// The encoder's handle: every call runs later, in order, on the main queue.
class whiteboard_ref_impl : public whiteboard {
public:
    explicit whiteboard_ref_impl(mirn::refc_obj<whiteboard_impl> impl) : m_impl(std::move(impl)) {}
    ~whiteboard_ref_impl() override
    {
        // The overlay goes with its last queued work, on the main thread.
        post([](whiteboard_impl &o) { o.pointer_event(0x40, 0, 0); });
    }
    void pointer_event(uint32_t mask, int32_t x, int32_t y) override
    {
        post([=](whiteboard_impl &o) { o.pointer_event(mask, x, y); });
    }
    bool is_supported() override { return true; }
    void set_position(const Rect &rect) override
    {
        post([=](whiteboard_impl &o) { o.set_position(rect); });
    }
    void set_timeout(int32_t seconds) override
    {
        post([=](whiteboard_impl &o) { o.set_timeout(seconds); });
    }
    void set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &picture) override
    {
        post([picture](whiteboard_impl &o) { o.set_pointer_picture(picture); });
    }
    void set_mode(uint8_t mode) override
    {
        post([=](whiteboard_impl &o) { o.set_mode(mode); });
    }

private:
    template <class F>
    void post(F f)
    {
        mirn::refc_obj<whiteboard_impl> impl = m_impl;
        platform::dispatch::main_queue::get().async([impl, f] { f(*impl); });
    }
    mirn::refc_obj<whiteboard_impl> m_impl;
};

} // namespace

whiteboard_impl_base::whiteboard_impl_base(bool local, const Rect &screen_frame, clock_fn clock)
    : whiteboard_driver_common(local, std::move(clock)), m_screen_frame(screen_frame)
{}

whiteboard_impl_base::~whiteboard_impl_base() = default;

void whiteboard_impl_base::set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &picture)
{
    m_picture.reset();
    m_picture_width = m_picture_height = -1;
    m_hotspot_x = m_hotspot_y = 0;
    if (!picture || picture->path().empty())
        return;
    std::string why_not;
    std::optional<platform::display::argb_picture> loaded = load_pointer_picture(picture->path(), why_not);
    if (!loaded) {
        wb_log().fmt_verbose("cannot load pointer picture %1%: %2%", picture->path(), why_not);
        return;
    }
    m_picture = std::make_unique<platform::display::argb_picture>(std::move(*loaded));
    m_picture_width = m_picture->width;
    m_picture_height = m_picture->height;
    m_hotspot_x = picture->hotspot_x();
    m_hotspot_y = picture->hotspot_y();
}

void whiteboard_impl_base::begin_draw()
{
    // The window's colour is the stroke colour of this overlay.
    m_context = m_window.get();
}

void whiteboard_impl_base::end_draw()
{
    if (m_context)
        m_context->present();
    m_context = nullptr;
}

void whiteboard_impl_base::clear_surface()
{
    if (m_context)
        m_context->clear();
}

void whiteboard_impl_base::draw_line(wb_point from, wb_point to)
{
    if (m_context)
        m_context->line(from.x, from.y, to.x, to.y, line_width);
}

void whiteboard_impl_base::draw_pointer(wb_point p)
{
    if (!m_context)
        return;
    if (m_picture) {
        m_context->picture(p.x - m_hotspot_x, p.y - m_hotspot_y, *m_picture);
        return;
    }
    m_context->line(p.x - 10, p.y, p.x + 10, p.y, line_width);
    m_context->line(p.x, p.y - 10, p.x, p.y + 10, line_width);
}

whiteboard_impl::whiteboard_impl(bool local, const Rect &screen_frame, clock_fn clock)
    : whiteboard_impl_base(local, screen_frame, std::move(clock))
{}

whiteboard_impl::~whiteboard_impl() { close_window(); }

bool whiteboard_impl::window_translucent() const { return m_window && m_window->translucent(); }

void whiteboard_impl::set_position(const Rect &)
{
    const Rect frame = screen_frame_source ? screen_frame_source() : primary_screen_frame();
    const bool moved = frame.x != m_screen_frame.x || frame.y != m_screen_frame.y ||
                       frame.width != m_screen_frame.width || frame.height != m_screen_frame.height;
    m_screen_frame = frame;
    if (m_window && moved) {
        close_window();
        create_window();
    }
}

void whiteboard_impl::invalidate()
{
    if (!m_window || (!m_new_segment && !m_full_repaint))
        return;
    m_full_repaint = true;
    redraw();
}

void whiteboard_impl::create_window()
{
    if (m_window)
        return;
    wb_log().fmt_verbose("creating window");
    try {
        m_window = std::make_unique<platform::display::overlay_window>(
            platform::display::rect{m_screen_frame.x, m_screen_frame.y, m_screen_frame.width, m_screen_frame.height},
            local() ? overlay1_colour : overlay0_colour, local(), nullptr, overlay_alpha, local() ? overlay1_fill : 0);
    } catch (const mirn::exception &e) {
        // Without a window the overlay draws nothing; the records still live.
        wb_log().fmt_verbose("cannot create window: %1%", e.description());
        return;
    }
    wb_log().fmt_verbose("created window \"%1%\" (%2%) (err:%3% )", m_window->window_id(), rect_text(m_screen_frame),
                         0);
    if (m_window->translucent())
        wb_log().fmt_verbose("compositing manager: window with alpha %1%", overlay_alpha);
    wb_log().fmt_verbose("created whiteboard view %1%, local: %3%(err:%2%)", m_window->window_id(), 0, local());
    if (local())
        m_input_timer_id = platform::dispatch::main_queue::get().add_timer(input_poll_ms, [this] { pump_input(); });
    m_full_repaint = true;
    invalidate();
}

void whiteboard_impl::close_window()
{
    if (!m_window)
        return;
    wb_log().fmt_verbose("closing window");
    auto &queue = platform::dispatch::main_queue::get();
    if (m_timer_id)
        queue.cancel_timer(m_timer_id);
    if (m_input_timer_id)
        queue.cancel_timer(m_input_timer_id);
    m_timer_id = m_input_timer_id = 0;
    m_timer = false;
    m_window.reset();
}

void whiteboard_impl::start_timer()
{
    if (!m_window || m_timer_id)
        return;
    m_timer_id = platform::dispatch::main_queue::get().add_timer(expiry_ms, [this] { expire(); });
    m_timer = true;
}

void whiteboard_impl::pump_input()
{
    if (!m_window)
        return;
    std::vector<platform::display::overlay_event> events;
    try {
        events = m_window->pump();
    } catch (const mirn::exception &e) {
        wb_log().fmt_verbose("window input stopped: %1%", e.description());
        close_window();
        return;
    }
    for (const platform::display::overlay_event &e : events) {
        if (e.kind == platform::display::overlay_event::key) {
            if (e.keysym == XK_Escape)
                pointer_event(0x40, 0, 0);
            continue;
        }
        // Moves without a button are not drags.
        if (e.kind == platform::display::overlay_event::motion && e.buttons == 0)
            continue;
        pointer_event(e.buttons, e.x, e.y);
        if (!m_window)
            return;
    }
}

Rect primary_screen_frame()
{
    try {
        Rect bounds;
        std::vector<screen_info> screens;
        fill_screens(bounds, screens);
        const screen_info &s = screens.front();
        return {s.root_x, s.root_y, s.width, s.height};
    } catch (const mirn::exception &) {
        return {0, 0, 0, 0};
    }
}

whiteboard_ref create_whiteboard(bool local)
{
    mirn::refc_obj<whiteboard_impl> impl(new whiteboard_impl(local, primary_screen_frame()));
    return whiteboard_ref(new whiteboard_ref_impl(std::move(impl)));
}

} // namespace kvsc::mac
