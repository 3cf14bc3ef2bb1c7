#pragma once
// The annotation overlay on the X server: whiteboard_impl_base draws the
// records into an overlay window, whiteboard_impl opens and closes that
// window over the primary screen and runs its expiry timer, and
// create_whiteboard hands the encoder a handle that forwards to it.
//
// Guarantees:
// - The handle's calls are queued to the main queue in the order made and
//   take effect there; is_supported answers at once (true).
// - The overlay, its window and its timers are touched on the main queue's
//   thread only. Dropping the handle queues a clear (which closes the
//   window); the overlay is released on the main queue after it.
// - overlay0 (local false) draws red and lets input through; overlay1
//   (local true) draws blue and takes pointer and key input over the whole
//   window once set_mode has opened it: drags draw, Escape clears.
// - Records expire on a 0.5 s timer that runs only while they exist.
#include "whiteboard.h"

#include <kvsc/encoder.h>

#include <memory>

namespace platform::display {
class overlay_window;
struct argb_picture;
}

namespace kvsc::mac {

class whiteboard_impl_base : public whiteboard_driver_common {
public:
    whiteboard_impl_base(bool local, const Rect &screen_frame, clock_fn clock);
    ~whiteboard_impl_base() override;
    // Decodes the picture file (PNG); pointer marks show it at its hot
    // spot. Without a picture, or when the file cannot be decoded (logged),
    // marks are crosses.
    void set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &picture) override;
    bool has_pointer_picture() const { return m_picture != nullptr; }

protected:
    void begin_draw() override;
    void end_draw() override;
    void clear_surface() override;
    void draw_pointer(wb_point p) override;
    void draw_line(wb_point from, wb_point to) override;

    Rect m_screen_frame;  // root coordinates
    int32_t m_picture_width = -1, m_picture_height = -1;
    int32_t m_hotspot_x = 0, m_hotspot_y = 0;
    std::unique_ptr<platform::display::argb_picture> m_picture;
    std::unique_ptr<platform::display::overlay_window> m_window;

private:
    platform::display::overlay_window *m_context = nullptr;
};

class whiteboard_impl : public whiteboard_impl_base {
public:
    explicit whiteboard_impl(bool local, const Rect &screen_frame, clock_fn clock = {});
    ~whiteboard_impl() override;
    // The frame of the primary screen again; an open window moves with it.
    void set_position(const Rect &rect) override;

    bool window_open() const { return m_window != nullptr; }
    // Whether the open window is the 32-bit form a compositing manager blends.
    bool window_translucent() const;
    // Test hook: where set_position reads the primary screen's frame.
    std::function<Rect()> screen_frame_source;

protected:
    void invalidate() override;
    void close_window() override;
    void create_window() override;
    void start_timer() override;

private:
    void pump_input();

    uint64_t m_timer_id = 0, m_input_timer_id = 0;
};

// The primary screen's frame in root coordinates; empty when there is none.
Rect primary_screen_frame();
whiteboard_ref create_whiteboard(bool local);

} // namespace kvsc::mac
