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
#include "pixel_translator.h"

#include <mirn-rpt/core/abi_frame.h>
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <string>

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
    };

    // The largest desktop side and area a server may announce.
    static constexpr int32_t max_side = 32767;
    static constexpr int64_t max_pixels = int64_t(1) << 28;
    static constexpr uint64_t max_cursor_side = 1024;

    explicit decoder(transport &owner);
    ~decoder() override;

    void receive(mirn::netbuf piece);
    void stop();
    // The host has shown a presented frame: the next update request goes out.
    void presented();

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
};

} // namespace kvsc
