#pragma once
// The synthetic screen: a kvsc::desktop_driver over an in-memory 32-bit frame
// (0x00RRGGBB words), deterministic from a seed, for tests, tools and
// benchmarks.
//
// step() advances the scene by one frame, records what changed in the
// driver's own tracker and, but for the still scene, tells the changes hook;
// the next grab hands a snapshot of the pixels with
// everything recorded since the previous grab (the first grab: the whole
// screen). Scenes: "static", "moving window" (a window moved, reported as a
// copy plus the exposed background), "text scroll" (the text area moved up
// a line, reported as a copy plus the new strip), "video" (a region of
// changing gradients and noise), and a recorded run of a real screen
// ("recorded": each step applies the run's next frame and reports its
// rectangles as changed, starting over after the last).
//
// Knobs make grabs fail (grab_error with a delay and pause reason), return
// no frame, or take longer. Injected pointer, key and clipboard calls are
// logged in order. The driver is used from one thread (its encoder's
// executor) except the knobs, the log and the local state setters, which are
// guarded and may be used from a test thread.
#include <kvsc/desktop_driver.h>
#include <kvsc/synthetic/recorded_run.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kvsc::synthetic {

enum class scene { still, moving_window, text_scroll, video, recorded };
// "static", "moving window", "text scroll", "video"; false for another name.
bool scene_from_name(const std::string &name, scene &out);
const char *scene_name(scene s);

struct frame_buffer_pool;

struct screen_config {
    int32_t width = 320;
    int32_t height = 240;
    uint32_t seed = 1;
    scene kind = scene::still;
    // Monitor rectangles; one covering the frame when empty.
    std::vector<Rect> monitors;
    // With scene::recorded: the run replayed; its size replaces width and
    // height.
    std::shared_ptr<const recorded_run> run;
};

struct injected_event {
    enum kind_t { pointer_call, key_call, clipboard_call };
    kind_t kind = pointer_call;
    uint32_t a = 0;  // pointer mask / key down
    uint32_t b = 0;  // key method
    int32_t x = 0, y = 0;
    uint32_t key = 0;
    std::string text;
};

class screen_driver : public desktop_driver {
public:
    explicit screen_driver(const screen_config &config);

    // The scene's next frame.
    void step();
    const std::vector<uint32_t> &pixels() const { return m_pixels; }
    int32_t width() const { return m_config.width; }
    int32_t height() const { return m_config.height; }
    bool dump_png(const std::string &path) const;

    // Knobs.
    void set_grab_error(int32_t delay, int32_t pause_reason, int count);
    void set_no_frame(bool on);
    void set_grab_delay_ms(int32_t ms);
    void set_local_user_active(bool on);
    void set_pointer(int32_t x, int32_t y);
    // Pixels blue, green, red, alpha; normalised at the next grab.
    void set_cursor(const cursor_shape &cursor);
    void set_local_clipboard(const std::string &utf8);

    // The injected calls so far, in order.
    std::vector<injected_event> events() const;
    // Waits until at least count calls were injected or timeout_ms passed.
    bool wait_events(size_t count, int64_t timeout_ms) const;
    const std::string &opened_device() const { return m_device; }
    int open_count() const { return m_opens; }
    int slow_grab_count() const { return m_slow_grabs; }

    // desktop_driver
    void open_device(const std::string &name) override;
    bool get_frame_format(Rect *area, pixel_format *format) override;
    void pointer_event(uint32_t mask, int32_t x, int32_t y) override;
    void key_event(uint8_t down, uint32_t method, uint32_t key) override;
    void set_clipboard(const std::string &utf8) override;
    frame_ref grab_frame(int32_t timeout_ms, const Rect &area) override;
    bool poll_local_pointer() override;
    void slow_grab() override { ++m_slow_grabs; }
    std::vector<monitor_info> get_monitors() override;

    // Registers this screen's monitors and a clipboard driver over its
    // clipboard as the process's factories.
    void register_factories();

private:
    void draw_background(const Rect &area);
    void draw_window();
    void draw_text_line(int32_t y);
    void draw_video();
    void push_event(injected_event e);

    screen_config m_config;
    std::mt19937 m_rng;
    std::vector<uint32_t> m_pixels;
    std::vector<uint32_t> m_window;  // the moving window's own picture
    change_tracker m_pending;
    std::shared_ptr<frame_buffer_pool> m_buffers;
    uint64_t m_grabs = 0;
    bool m_first = true;
    int64_t m_frame = 0;
    Rect m_window_rect;
    int32_t m_dx = 3, m_dy = 2;
    Rect m_text_area;
    int32_t m_line = 8;
    Rect m_video_area;
    std::string m_device;
    int m_opens = 0;
    int m_slow_grabs = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<injected_event> m_events;
    int32_t m_error_delay = 0, m_error_pause = -1;
    int m_error_count = 0;
    bool m_no_frame = false;
    int32_t m_grab_delay = 0;
    bool m_local_active = false;
    int32_t m_px = 0, m_py = 0;
    bool m_pointer_moved = false;
    cursor_shape m_cursor;
    bool m_cursor_changed = true;
    std::string m_clipboard;
    bool m_clipboard_changed = false;
};

} // namespace kvsc::synthetic
