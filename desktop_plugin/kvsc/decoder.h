#pragma once
// kvsc::decoder: the viewer side of the screen-sharing protocol. It is fed
// every byte received from the server, answers the handshake, keeps asking
// for updates and decodes rectangles into the host's image frames, which it
// gets through its transport.
//
// receive() parses in place: a piece that ends inside a message leaves the
// message in the input buffer, parsed again from its first byte when more
// arrives. A protocol error logs "exception; proto_state:..." and closes the
// decoder (state 6, transport close): bytes after a bad message can never be
// framed again. Received pieces after close are ignored.
//
// The decoder is used by one thread at a time (its owner's); the host's
// presented callbacks must come back on that thread through presented().
#include "streams.h"
#include "wire.h"
#include "zstream.h"
#include "jpeg.h"
#include "pixel_translator.h"

#include <mirn-rpt/core/abi_frame.h>
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvsc {

class decoder : private stream_out_nb {
public:
    class transport {
    public:
        virtual ~transport() = default;
        virtual void send(mirn::netbuf bytes) = 0;
        virtual void close() = 0;
        virtual void message(const std::string &) {}
        // A new frame of that size, or an empty handle.
        virtual mirn_abi::frame_handle create_frame(int32_t width, int32_t height, uint32_t back_buffer) = 0;
        virtual void state_changed(uint32_t) {}
        virtual void focus_region(const mirn_abi::Rect &) {}
        virtual void desktop_size(int32_t, int32_t) {}
        virtual void black_screen(bool) {}
        virtual void desktop_driver(uint32_t) {}
        virtual void server_name(const std::string &) {}
        // Clipboard text from the server, as UTF-8.
        virtual void server_clipboard(const std::string &) {}
    };

    // The largest desktop side and area a server may announce.
    static constexpr int32_t max_side = 32767;
    static constexpr int64_t max_pixels = int64_t(1) << 28;
    static constexpr uint64_t max_cursor_side = 1024;
    static constexpr uint32_t max_wire_cut_text = 2u << 20;

    explicit decoder(transport &owner);
    ~decoder() override;

    void receive(mirn::netbuf piece);
    void stop();
    // A presented frame is shown or dropped (called by the frame's callback):
    // with fewer than two frames in flight the next update request goes out.
    void presented();
    // Chooses a view-quality preset: its pixel format and encodings go out
    // with the next update request, which then asks for a full picture.
    // False for an unknown id.
    bool set_pixel_format(const std::string &preset_id);
    // SetEncodings for a preset's preferred encoding (0: none).
    static std::vector<int32_t> encoding_list(uint32_t preferred);
    // Local clipboard text (UTF-8) for the server.
    void send_clipboard(const std::string &utf8);
    bool unicode_keys() const { return m_unicode_keys; }
    // Updates in a row that brought only the cursor already shown; the
    // owner waits 100 ms times this before asking again.
    int32_t throttle_step() const { return m_throttle; }
    int32_t current_back_buffer() const { return m_back; }

    uint32_t state() const { return m_state; }
    int32_t frames_in_flight() const { return m_in_flight; }
    bool paused() const { return m_paused; }
    bool black_screen() const { return m_black; }
    const mirn_abi::Rect &reported_focus_region() const { return m_reported_focus; }
    const pixel_format &stream_format() const { return m_stream_format; }
    // The exception text of the error that closed the decoder.
    const std::string &error() const { return m_error; }

private:
    void flush() override;
    void set_state(uint32_t state);
    void close();
    bool step(stream_in_nb &in);
    void read_rect(stream_in_nb &in);
    void end_update();
    void check_update_rect(const rect_header &h) const;
    void report_focus_region();
    void make_frame0();
    void raw_rect(stream_in &in, const rect_header &h);
    void desktop_size_rect(const rect_header &h);
    void cursor_rect(stream_in &in, const rect_header &h);
    void back_buffer_rect(stream_in &in, const rect_header &h);
    void init_frame(const mirn_abi::frame_handle &f);
    int32_t signed_position(int32_t raw) const;
    void write_update_request(bool incremental);
    mirn_abi::image_frame_ifc &frame();
    static void check_size(int64_t width, int64_t height);

    transport *m_transport;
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
    bool m_full_refresh = true;
    mirn_abi::Rect m_focus{0, 0, -1, -1};
    mirn_abi::Rect m_view{0, 0, -1, -1};
    mirn_abi::Rect m_reported_focus{0, 0, -1, -1};
    mirn::refc_obj<stream_decompress> m_zrle;
    std::string m_error;
    bool m_cursor_known = false;
    bool m_same_cursor = false;
    mirn_abi::Point m_cursor_hotspot;
    int32_t m_cursor_width = 0;
    std::vector<uint32_t> m_cursor_pixels;  // alpha from the mask
    int32_t m_throttle = 0;
    jpeg_decompressor m_jpeg;
    pixel_format m_requested_format;
    bool m_format_announced = false;
    uint32_t m_encoding_to_announce = 0, m_jpeg_level = 0, m_jpeg_dual = 0;
    bool m_unicode_keys = false, m_unicode_clipboard = false, m_zip_clipboard = false;
    std::shared_ptr<decoder *> m_alive = std::make_shared<decoder *>(this);
};

} // namespace kvsc
