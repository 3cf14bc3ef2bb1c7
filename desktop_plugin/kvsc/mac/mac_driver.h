#pragma once
// mac_driver: the desktop driver of the shared computer (capture, change
// notification, cursor, pointer, keyboard, background holds) over the
// platform display layer.
//
// Guarantees:
// - The encoder's thread makes every call; reconfigured runs through the
//   `post` function given at construction, which must run it on that thread.
// - With the stream method (capture-method id 6) the thread "kvsc capture
//   queue" reads the damaged rectangles into the composite buffer, at most
//   every 100 ms and as soon as that allows, and reports as changed only the
//   tiles whose pixels differ from the composite's; a grab copies what was
//   reported since the last one, so its cost follows the change; the
//   capture thread tells the changes hook once it has reported any (at most
//   every 100 ms, so an owner that grabs on the news grabs no more often). With the refresh method (id 2, older systems or `desktop_driver` 1)
//   damage is only recorded and each grab reads the damaged box of every
//   screen.
// - The pointer and the cursor image are asked of the server only after
//   the server told of a motion or a cursor change (XInput 2, XFixes), after
//   this driver moved the pointer, or, for the pointer, 250 ms after the
//   last read; a server without those events is asked at every grab.
// - A display reconfiguration stops change notification until the screens
//   are read again; nothing delivered meanwhile reaches a frame.
// - key_event runs on the main queue and returns when the key was sent (a
//   modifier change once the server took it); it must not be called from
//   the thread draining the main queue. A pointer event after keys first
//   waits, through the main queue, until the server took them, so a click
//   never overtakes the keys typed before it.
// - A lost X connection makes the call throw mirn::exception.
#include "background_hold.h"
#include "mac_driver_clip.h"
#include "mac_input.h"

#include <kvsc/desktop_driver.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::display {
class connection;
}

namespace kvsc::mac {

struct screen_info {
    uint32_t display_id = 0;
    uint32_t pixel_width = 0, pixel_height = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    float scale = 1.0f;
    std::string name;
    int32_t root_x = 0, root_y = 0;  // the screen's corner on the X root
};

// True when the system version is at least 10.n (or 11 and later).
bool os_at_least(int n);
// The screens, primary first, positions relative to it; the bounding box.
void fill_screens(Rect &bounds, std::vector<screen_info> &screens);
std::vector<monitor_info> get_monitors();

class mac_desktop_frame : public desktop_frame {
public:
    mac_desktop_frame(const Rect &area, const pixel_format &format);
    const uint8_t *get_buffer(int32_t &stride) const override;
    uint8_t *buffer() { return m_pixels.data(); }
    int32_t width, height;

private:
    std::vector<uint8_t> m_pixels;
};

pixel_format frame_pixel_format();

class mac_driver : public desktop_driver {
public:
    using post_fn = std::function<void(std::function<void()>)>;
    explicit mac_driver(post_fn post);
    ~mac_driver() override;

    void open_device(const std::string &name) override;
    bool get_frame_format(Rect *area, pixel_format *format) override;
    void stop() override;
    void pointer_event(uint32_t mask, int32_t x, int32_t y) override;
    void key_event(uint8_t down, uint32_t method, uint32_t key) override;
    void set_clipboard(const std::string &utf8) override;
    void apply_settings(const encoder_settings &settings) override;
    frame_ref grab_frame(int32_t timeout_ms, const Rect &area) override;
    bool poll_local_pointer() override;
    std::vector<monitor_info> get_monitors() override { return mac::get_monitors(); }

    // Where reconfigured runs, when the executor exists only after the driver.
    void set_post(post_fn post)
    {
        std::lock_guard lock(m_lock);
        m_post = std::move(post);
    }
    // Display reconfiguration, as the watcher reports it (also for tests).
    void on_display_reconfiguration(uint32_t display, bool begin);
    bool stream_method() const { return m_stream_method; }
    const Rect &capture_rect() const { return m_capture; }
    const std::string &selected_monitor() const { return m_selected; }
    bool started() const { return m_started; }
    // Test hook: the time of the local-activity check, in milliseconds.
    std::function<uint32_t()> clock;

private:
    void init_capture();
    void handlers_start();
    void handlers_stop();
    void reconfigured();
    void capture_loop();
    // Reads the damaged area into the composite and reports what changed
    // (all of it with report_all, else the tiles whose pixels differ); true
    // when it reported anything.
    bool capture_damage(platform::display::connection &x, const Region &damaged, bool report_all);
    void watch_loop(platform::display::connection &x);
    // Copies the composite's pixels of area (desktop coordinates) into the
    // frame; the composite lock is held.
    void copy_composite(mac_desktop_frame &frame, const Region &area);
    void current_pointer_position(int32_t &x, int32_t &y);
    void inject_pointer(uint32_t mask, int32_t x, int32_t y);
    void cursor_step(mac_desktop_frame &frame);
    bool get_text(std::string &out);

    post_fn m_post;
    std::mutex m_lock;  // the tracker while damage is recorded, the reconfiguring set
    Rect m_bounds{0, 0, -1, -1};
    std::vector<screen_info> m_screens;
    change_tracker m_tracker;
    mirn::refc_obj<mac_desktop_frame> m_frame;
    std::vector<uint8_t> m_cursor_cache;
    unsigned long m_cursor_serial = 0;
    bool m_have_cursor_serial = false;
    // The pointer as last read from the server, and when to read it again.
    bool m_pointer_watched = false;
    bool m_pointer_stale = true, m_cursor_stale = true;
    int32_t m_root_pointer_x = 0, m_root_pointer_y = 0;
    std::chrono::steady_clock::time_point m_pointer_read{};
    static constexpr std::chrono::milliseconds pointer_reread{250};
    std::atomic<int32_t> m_reconfiguring{0};
    std::set<uint32_t> m_reconfiguring_displays;
    background_hold m_hold_background, m_hold_effects;
    bool m_stream_method = false;
    std::string m_selected;
    Rect m_capture{0, 0, -1, -1};
    int32_t m_origin_x = 0, m_origin_y = 0;
    bool m_started = false;
    std::unique_ptr<mac_input> m_input;
    activity_tracker m_activity;
    int32_t m_last_x = 0, m_last_y = 0;
    uint32_t m_last_mask = 0;
    std::unique_ptr<platform::display::connection> m_x;
    // The same clipboard state as mac_driver_clip's.
    std::unique_ptr<clipboard_state> m_clip;

    // The minimum frame time of the stream method, and the side of the
    // tiles compared with the previous frame.
    static constexpr std::chrono::milliseconds minimum_frame_time{100};
    static constexpr int32_t compare_tile = 16;
    // The capture thread and the composite it fills.
    std::mutex m_composite_lock;
    std::vector<uint8_t> m_composite;
    std::thread m_capture_thread;
    std::atomic<bool> m_capture_stop{false};
    // The reconfiguration watcher.
    std::thread m_watch_thread;
    std::atomic<bool> m_watch_stop{false};
};

} // namespace kvsc::mac
