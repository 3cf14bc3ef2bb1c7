#pragma once
// kvsc::decoder: the viewer side of the screen-sharing protocol. It is fed
// every byte received from the server, answers the handshake, keeps asking
// for updates and decodes rectangles into the host's image frames, which it
// gets through its transport.
//
// Threads: every public operation only posts its body, holding a counted
// reference to the decoder, to the decoder's queued executor over the
// executor given at creation; the bodies run one at a time in posting order
// and are the only code touching the decoder's fields (the statistics, the
// queue of the presented callbacks' samples and the two atomic values
// unicode_typing_enabled reads excepted). Over the immediate executor (the
// default) a body runs on the caller's thread before the call returns,
// unless another body is running, after which it runs.
// The transport and the frames are called from the bodies; the presented
// callbacks may come from any thread.
//
// receive() parses in place: a piece that ends inside a message leaves the
// message in the input buffer, parsed again from its first byte when more
// arrives. A protocol error logs "exception; proto_state:..." and closes the
// decoder (state 6, transport close): bytes after a bad message can never be
// framed again. Received pieces after close are ignored.
//
// Lifetime: the decoder is counted (create() gives the first handle);
// posted and timed tasks hold references. The owner calls stop() before its
// transport goes away: the transport is not touched after close.
#include "decoder_stats.h"
#include "desktop_driver.h"
#include "streams.h"
#include "wire.h"
#include "zstream.h"
#include "jpeg.h"
#include "pixel_translator.h"

#include <mirn-rpt/core/abi_frame.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvsc {

class decoder_input_proxy;

class decoder : public virtual mirn::refc_obj_class, private stream_out_nb {
public:
    class transport {
    public:
        virtual ~transport() = default;
        virtual void send(mirn::netbuf bytes) = 0;
        virtual void close() = 0;
        // A notice for the user.
        virtual void message(const std::string &) {}
        // Bytes for the incoming side of a session recording.
        virtual void record(mirn::netbuf) {}
        // A new frame of that size, or an empty handle; frame 0 gets the
        // input receiver the host window hands its events to.
        virtual mirn_abi::frame_handle create_frame(int32_t width, int32_t height, uint32_t back_buffer,
                                                    mirn_abi::input_event_ifc *input) = 0;
        virtual void state_changed(uint32_t) {}
        virtual void focus_region(const mirn_abi::Rect &) {}
        virtual void desktop_size(int32_t, int32_t) {}
        virtual void black_screen(bool) {}
        virtual void desktop_driver(uint32_t) {}
        virtual void server_name(const std::string &) {}
        // Clipboard text from the server, as UTF-8.
        virtual void server_clipboard(const std::string &) {}
        virtual void unicode_state(bool /*keys*/, bool /*clipboard*/, uint32_t /*keyboard_mode*/,
                                   bool /*typing*/) {}
        virtual void clipboard_state(bool) {}
        virtual void control_state(bool) {}
    };

    // The largest desktop side and area a server may announce.
    static constexpr int32_t max_side = 32767;
    static constexpr int64_t max_pixels = int64_t(1) << 28;
    static constexpr uint64_t max_cursor_side = 1024;
    static constexpr uint32_t max_wire_cut_text = 2u << 20;
    static constexpr size_t max_typed = 1000;
    static const char *const typing_notice;
    static const char *const clipboard_notice;

    static mirn::refc_obj<decoder> create(transport &owner,
                                          const mirn::executor &underlying = mirn::executor::immediate());
    ~decoder() override;

    void receive(mirn::netbuf piece);
    void stop();
    // Chooses a view-quality preset: its pixel format and encodings go out
    // with the next update request, which then asks for a full picture. An
    // unknown id is logged and changes nothing.
    void set_pixel_format(const std::string &preset_id);
    void request_update(bool incremental);
    // The part of the desktop the viewer shows; narrower than 2 pixels
    // means the whole desktop.
    void set_view_rect(const mirn_abi::Rect &rect);
    void pointer_event(const mirn_abi::Point &position, uint32_t mask);
    // kind 0: a keysym, 1: a Unicode character.
    virtual void key_event(uint32_t kind, bool down, uint32_t key);
    void set_text_setting(const std::string &text);
    // Types the local clipboard as Unicode keys (at most 1000 characters).
    void type_clipboard();
    void set_keyboard_mode(keyboard_mode mode);
    void enable_clipboard(bool on);
    void set_input_mode(bool input_allowed);
    // Debug outlines: 1 back buffer 0, 2 back buffer 1, other non-zero both.
    void set_draw_options(uint32_t options);
    void set_active(bool active);
    void set_focus(bool focused);
    void add_stat(decoder_stats which, uint64_t value);
    // The same with the sample's time already read by the caller.
    void add_stat(decoder_stats which, uint64_t value, int64_t now_ms);
    // Read on the caller's thread.
    bool unicode_typing_enabled() const;
    // Local clipboard text (UTF-8) for the server, sent at once.
    void send_clipboard(const std::string &utf8);
    void stats_values(std::map<std::string, int32_t> &out) { m_stats.values(out); }

    // SetEncodings for a preset's preferred encoding (0: none).
    static std::vector<int32_t> encoding_list(uint32_t preferred);

    // For tests and tools: read on the executor's side (over the immediate
    // executor, after the calls have returned).
    bool unicode_keys() const { return m_unicode_keys; }
    // Updates in a row that brought only the cursor already shown.
    int32_t throttle_step() const { return m_throttle; }
    int32_t current_back_buffer() const { return m_back; }
    uint32_t state() const { return m_state; }
    int32_t frames_in_flight() const { return m_in_flight; }
    bool paused() const { return m_paused; }
    bool black_screen() const { return m_black; }
    bool cursor_drawn() const { return m_cursor_drawn; }
    const mirn_abi::Rect &reported_focus_region() const { return m_reported_focus; }
    const pixel_format &stream_format() const { return m_stream_format; }
    // The exception text of the error that closed the decoder.
    const std::string &error() const { return m_error; }
    mirn_abi::input_event_ifc *input_proxy() const;
    // Runs fn on the executor after everything posted so far.
    void run_on_executor(std::function<void()> fn);
    // The queue the bodies run on: work posted there runs one at a time
    // with them.
    const mirn::qexecutor &executor() const { return m_exec; }

private:
    friend class decoder_input_proxy;
    explicit decoder(transport &owner, const mirn::executor &underlying);
    template <class F>
    void post(F &&body);
    void post_after(int64_t ms, std::function<void()> body);

    void flush() override;
    void send_now(mirn::netbuf bytes);
    // The clock, read once for what the running body does next.
    int64_t stamp();
    // A sample of the running body, stamped with its latest clock reading
    // unless at_ms is given; the body's samples go in together when it ends.
    void note_stat(decoder_stats which, uint64_t value, int64_t at_ms = -1);
    void commit_stats();
    // The add_stat body over every sample that has arrived.
    void take_host_samples();
    void set_state(uint32_t state);
    void close();
    void process_input(mirn::netbuf piece);
    bool step(stream_in_nb &in);
    void read_rect(stream_in_nb &in);
    // now_ms: the time the last rectangle was done.
    void end_update(int64_t now_ms);
    void check_update_rect(const rect_header &h);
    void report_focus_region();
    void make_frame0();
    void raw_rect(stream_in &in, const rect_header &h);
    void desktop_size_rect(const rect_header &h);
    void cursor_rect(stream_in &in, const rect_header &h);
    void back_buffer_rect(stream_in &in, const rect_header &h);
    void init_frame(const mirn_abi::frame_handle &f);
    void mark_updated(const rect_header &h);
    void render_cursor(bool show);
    void update_cursor_hidden(bool hidden);
    void bug_check(const char *text);
    int32_t signed_position(int32_t raw) const;
    void apply_preset(const std::string &preset_id);
    void write_requests(stream_out_nb &out);
    void send_update_request(bool incremental);
    void on_update_timer();
    void write_clipboard(stream_out_nb &out, std::string text);
    void apply_server_clipboard();
    void read_local_clipboard();
    void report_unicode_state();
    void pointer_body(const mirn_abi::Point &position, uint32_t mask);
    void key_body(uint32_t kind, bool down, uint32_t key);
    void type_clipboard_body();
    mirn_abi::image_frame_ifc &frame();
    mirn_abi::image_frame_ifc &frame0();
    static void check_size(int64_t width, int64_t height);

    stats_record m_stats;
    mirn::qexecutor m_exec;
    transport *m_transport;
    uint32_t m_draw_options = 0;
    uint32_t m_outline_colour = 0;
    bool m_cursor_hidden_sent = false;
    bool m_full_refresh = true;
    int64_t m_update_clock = 0;
    uint32_t m_state = 0;
    mirn::netbuf m_input;
    bool m_compact_allowed = false;
    bool m_update_compact = false;
    int32_t m_rects_left = 0;
    int32_t m_rects_in_update = 0;
    int32_t m_width = -1, m_height = -1;
    pixel_format m_stream_format;
    pending_colour_map m_colours;
    std::string m_server_name;
    mirn_abi::frame_handle m_frames[2];
    int32_t m_back = 0;
    int32_t m_in_flight = 0;
    bool m_paused = false;
    bool m_black = false;
    bool m_software_cursor = false;
    mirn_abi::Rect m_focus{0, 0, -1, -1};
    mirn_abi::Rect m_view{0, 0, -1, -1};
    mirn_abi::Rect m_reported_focus{0, 0, -1, -1};
    mirn::refc_obj<stream_decompress> m_zrle;
    mirn::refc_obj<decoder_input_proxy> m_proxy;
    std::string m_error;
    bool m_clipboard_notice = true, m_typing_notice = true;
    std::string m_direct_keys;

    // The cursor: shape, then the software cursor drawn into frame 0.
    bool m_cursor_known = false;
    bool m_same_cursor = false;
    mirn_abi::Point m_cursor_hotspot;
    int32_t m_cursor_width = 0, m_cursor_height = 0;
    std::vector<uint32_t> m_cursor_pixels; // alpha from the mask
    mirn_abi::Point m_pointer{0, 0};
    uint32_t m_pointer_mask = 0xFFFFFFFF;
    std::vector<uint32_t> m_save_under;
    std::vector<uint32_t> m_raw_rows;  // a Raw rectangle's widened rows, kept between rectangles
    bool m_cursor_drawn = false;
    mirn_abi::Rect m_drawn{0, 0, 0, 0};
    size_t m_drawn_offset = 0;

    int32_t m_throttle = 0;
    jpeg_decompressor m_jpeg;
    pixel_format m_requested_format;
    bool m_format_announced = false;
    uint32_t m_encoding_to_announce = 0, m_jpeg_level = 0, m_jpeg_dual = 0;
    bool m_bug_reported = false;
    std::atomic<int32_t> m_pointers_queued{0};
    bool m_active = true, m_focused = false, m_update_wanted = false;
    std::atomic<bool> m_unicode_keys{false};
    std::atomic<uint32_t> m_keyboard_mode{1};
    bool m_unicode_clipboard = false, m_zip_clipboard = false;
    bool m_clipboard_enabled = true;
    bool m_annotation_pointer = false;
    std::string m_local_clipboard;
    bool m_local_to_send = false;
    std::string m_server_clipboard;
    bool m_server_to_apply = false;
    bool m_input_allowed = true;
    mirn::refc_obj<clipboard_driver> m_clipboard;
    int64_t m_rect_start = 0;
    // Clock and samples of the running body.
    int64_t m_stamp = 0;
    bool m_stamp_valid = false;
    stat_sample m_pending[8];
    size_t m_pending_count = 0;
    // Samples from the presented callbacks (any thread) waiting for the
    // one body posted for them; the batch is the body's own.
    std::mutex m_host_mutex;
    std::vector<stat_sample> m_host_samples;
    bool m_host_body_posted = false;
    std::vector<stat_sample> m_host_batch;
};

} // namespace kvsc
