#pragma once
// kvsc::encoder: the server side of the screen-sharing protocol, one object
// per viewer stream on the shared computer.
//
// Guarantees: every step (start, client messages, settings, update steps,
// stop) runs on the encoder's own executor thread in queueing order; the
// owner's calls (sink_i / encoder_ifc) only queue work and return, except
// call_proxy_function, which runs on the caller's thread. Transport, driver
// and overlay calls are made from the executor thread. Output is collected
// and handed to the transport's send once per batch or update, whole: the
// bytes of an update that failed part-way are dropped, never sent. A
// protocol error (bad handshake, unknown message, a cut text above 2 MiB)
// is logged and stops the encoder, which closes the transport. Stop may run
// more than once; after it the encoder holds no driver, transport or
// overlay and later tasks do nothing.
//
// What the viewer gets: rectangles only in encodings its SetEncodings listed
// (pixels in JPG or ZRLE, whichever it listed first, else Raw, which every
// viewer reads; CopyRect, DesktopSize, Cursor and CursorPos only when
// listed), and a cursor painted into the picture only when it does not take
// cursor shapes. A step that found nothing to send polls again after 50 ms,
// or at once when the driver tells of changes (set_changes_hook).
#include "change_tracker.h"
#include "desktop_driver.h"
#include "encoder_settings.h"
#include "encoder_stats.h"
#include "jpeg.h"
#include "pixel_translator.h"
#include "streams.h"
#include "thread_executor.h"
#include "wire.h"
#include "zstream.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kvsc {

class sink_i : public virtual mirn::refc_obj_class {
public:
    virtual void stop() = 0;
    virtual void data(const mirn::netbuf &bytes) = 0;
};

class transport_i : public virtual mirn::refc_obj_class {
public:
    virtual void send(const mirn::netbuf &bytes) = 0;
    virtual void close() = 0;
    virtual void text_message(const std::string &text) = 0;
};

class encoder_ifc : public sink_i {
public:
    class transport : public transport_i {
    public:
        virtual void user_active(bool active) = 0;
        virtual void notify() = 0;
        virtual void black_screen_end(uint64_t value) = 0;
        virtual void desktop_driver_up(uint32_t id) = 0;
        virtual void elevated() {}
        virtual void region(int32_t x, int32_t y, int32_t width, int32_t height)
        {
            (void)x, (void)y, (void)width, (void)height;
        }
        virtual void pause(int32_t reason) { (void)reason; }
    };

    virtual void settings(const encoder_settings &settings) = 0;
    virtual void start() = 0;
    virtual void freeze() = 0;
    virtual void set_annotation_mode(uint8_t mode) = 0;
    virtual void call_proxy_function(mirn::netbuf &args) = 0;
};

// An annotation overlay on the shared screen.
class whiteboard : public virtual mirn::refc_obj_class {
public:
    virtual void pointer_event(uint32_t mask, int32_t x, int32_t y) = 0;
    virtual bool is_supported() = 0;
    virtual void set_position(const Rect &rect) = 0;
    virtual void set_timeout(int32_t seconds) = 0;
    virtual void set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &picture) = 0;
    virtual void set_mode(uint8_t mode) = 0;
};
using whiteboard_ref = mirn::refc_obj<whiteboard>;

// An overlay that records its calls (this platform has no overlay window).
class recording_whiteboard : public whiteboard {
public:
    void pointer_event(uint32_t mask, int32_t x, int32_t y) override;
    bool is_supported() override { return true; }
    void set_position(const Rect &rect) override;
    void set_timeout(int32_t seconds) override;
    void set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &picture) override;
    void set_mode(uint8_t mode) override;
    std::vector<std::string> calls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The ClientCutText length at which a connection is ended.
inline constexpr uint32_t max_client_cut_text = 2 * 1024 * 1024;

class encoder : public encoder_ifc, public stream_out_nb {
public:
    using clock_fn = std::function<int64_t()>;
    // The driver the encoder uses; set before start.
    using driver_factory = std::function<driver_ref()>;
    using whiteboard_factory = std::function<whiteboard_ref(bool)>;

    explicit encoder(const mirn::refc_obj<encoder_ifc::transport> &transport, clock_fn clock = {});
    ~encoder() override;

    // encoder_ifc
    void stop() override;
    void data(const mirn::netbuf &bytes) override;
    void settings(const encoder_settings &settings) override;
    void start() override;
    void freeze() override;
    void set_annotation_mode(uint8_t mode) override;
    void call_proxy_function(mirn::netbuf &args) override;

    virtual void flush_output();
    virtual void wait_for_update();
    // The encoder's own factory, else the process's
    // (set_desktop_driver_factory); "no desktop driver" without either.
    virtual driver_ref create_desktop_driver();
    virtual whiteboard_ref create_whiteboard(bool second);

    void set_driver_factory(driver_factory factory) { m_driver_factory = std::move(factory); }
    // The poll of a step that found nothing to send (50 ms); longer in tests
    // that must see a step started by the driver's news of changes.
    void set_poll_ms(int64_t ms) { m_poll_ms = ms; }
    void set_whiteboard_factory(whiteboard_factory factory) { m_whiteboard_factory = std::move(factory); }
    // Runs fn on the executor after every task queued so far (tests).
    void run_on_executor(std::function<void()> fn);
    // Waits until every task queued so far has run; false on time-out.
    bool drain(int64_t timeout_ms);

    uint32_t protocol_state() const { return m_protocol_state; }
    bool stopped() const { return m_stopped.load(); }

private:
    // The executor work.
    void on_start();
    void on_stop();
    void on_data(mirn::netbuf bytes);
    void apply_settings(const encoder_settings &next);
    void handle_message(stream_in &in);
    void on_client_version(const protocol_version &version);
    void on_security_type(uint8_t type);
    void on_client_init(uint8_t shared);
    void on_set_pixel_format(const pixel_format &format);
    void on_set_encodings(const std::vector<int32_t> &list);
    void on_update_request(const update_request &request);
    void on_pointer(uint32_t mask, int32_t x, int32_t y);
    void on_cut_text(const cut_text &record);
    void keyboard_event(uint8_t down, uint32_t method, uint32_t key);
    void check_user_activity(bool force = false);
    void log_periodic_stats(int64_t now);
    void protocol_error(const std::string &text);

    void schedule_update();
    void run_update();
    void update_step();
    void post(std::function<void()> task);
    // poll: the task is the step's poll, which the driver's news of changes
    // makes due at once.
    void post_after(int64_t ms, std::function<void()> task, bool poll = false);
    bool zrle_send(rect_context &context, const Rect &rect, const Rect *at = nullptr);
    // A lossless rectangle: ZRLE when the viewer listed it, else Raw.
    bool lossless_send(rect_context &context, const Rect &rect, const Rect *at = nullptr);
    void undraw_cursor();
    void forward_clipboard(const frame_ref &frame, uint32_t options_to_send);
    int64_t now() const { return m_clock(); }

    enum cap { cursor_pos, cursor, focus_rect, unicode_keys, unicode_clipboard, zip_clipboard, pixel_format_cap,
               update_options, compact, back_buffer, accept_encodings, cap_count };
    bool m_caps[cap_count] = {};

    clock_fn m_clock;
    driver_factory m_driver_factory;
    whiteboard_factory m_whiteboard_factory;
    int32_t m_pause_state = -2;
    bool m_update_scheduled = false;
    int64_t m_poll_ms = 50;
    std::atomic<int32_t> m_pending_batches{0};
    int32_t m_cpu_count = 1;
    std::unique_ptr<cpu_monitor> m_cpu;
    uint32_t m_options = 0x2;
    struct frame_state_t {
        pixel_format format;
        int32_t width = -1, height = -1;
        Rect area{0, 0, -1, -1};
        uint32_t driver_id = 0;
    } m_frame_state;
    encoder_settings m_settings;
    enum stat { s_received, s_grab, s_should, s_encode, s_bytes, s_jpeg_px, s_jpeg_ms, s_zrle_px, s_zrle_tiles,
                s_zrle_tile_ms, s_zrle_bytes, s_zrle_ms, s_delay, s_wait, s_count };
    std::vector<stats_window> m_stats;
    int64_t m_last_stats_log = 0;
    int64_t m_last_request = 0;
    uint8_t m_preferred = 0;
    // What the viewer listed beyond its capabilities: rectangles go out only
    // in encodings it named (Raw always), and a new size only to one that
    // takes DesktopSize.
    bool m_zrle_listed = false, m_desktop_size_listed = false;
    Region m_requested;
    bool m_lossy = false;
    uint32_t m_jpeg_level = 0;
    change_tracker m_tracker;
    pixel_format m_client_format;
    pixel_format m_translate_from;
    bool m_pixel_format_pending = false, m_translator_update_pending = true;
    executor_handle m_executor;
    mirn::netbuf m_input;
    mirn::refc_obj<encoder_ifc::transport> m_transport;
    driver_ref m_driver;
    whiteboard_ref m_overlay0, m_overlay1;
    std::set<int32_t> m_encodings;
    std::atomic<uint32_t> m_protocol_state{0};
    bool m_accept_encodings_pending = false, m_unicode_pending = false, m_refresh_pending = false;
    bool m_local_user_active = false;
    bool m_annotations_unsupported_pending = true, m_clipboard_too_large_pending = true, m_viewer_focused = true;
    std::string m_pending_clipboard;
    // A local text that arrived while protocol options were being sent.
    std::string m_delayed_clipboard;
    bool m_clipboard_delayed = false;
    std::set<uint32_t> m_pressed_keys;
    std::unique_ptr<jpeg_compressor> m_jpeg;
    mirn::refc_obj<stream_compress> m_zlib;
    pixel_translator m_frame_translator, m_cursor_translator;
    int32_t m_cursor_hot_x = 0, m_cursor_hot_y = 0, m_cursor_w = -1, m_cursor_h = -1;
    mem_buf m_cursor_pixels, m_cursor_mask;
    int32_t m_cursor_x = 0, m_cursor_y = 0;
    int64_t m_cursor_time = 0;
    bool m_cursor_drawn = false;
    Rect m_drawn_rect{0, 0, 0, 0};
    mem_buf m_render_scratch;
    uint32_t m_slow_grabs = 0;
    bool m_activity_checked = false;  // in the current batch
    std::atomic<bool> m_stopped{false};
    stream_out *m_body = nullptr;  // the update being written
    std::string m_tiles;           // a ZRLE rectangle's tiles; keeps its room between rectangles
    std::vector<uint8_t> m_raw_rows;  // a band of a Raw rectangle, likewise

    // Delayed tasks: one timer thread posts them to the executor when due.
    struct timer_state;
    std::shared_ptr<timer_state> m_timer;
    std::thread m_timer_thread;
};

// The driver every encoder without a factory of its own creates (the
// synthetic screen in tools and tests, the platform's driver elsewhere).
void set_desktop_driver_factory(encoder::driver_factory factory);

} // namespace kvsc
