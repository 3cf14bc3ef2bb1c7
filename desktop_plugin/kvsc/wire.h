#pragma once
// The byte layouts of the screen-sharing protocol: primitive fields, compact
// integers and the records of the handshake and the message phase. Each
// record is built and parsed in one place.
//
// Readers throw kvsc::incomplete (through the stream) when bytes are missing
// and mirn::exception with the protocol's fixed texts on bad input; lengths
// and counts are checked against the caller's limits before anything is
// buffered for them. Message writers put the type byte first; message readers
// start after it (the caller has read it to choose the reader).
#include "streams.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvsc {

// Compact integers: 1, 2, 3 or 5 bytes; a plain u32 when the stream's
// compact flag is clear.
void writeCompactU32(stream_out &out, uint32_t value);
uint32_t readCompactU32(stream_in &in);

void write_u16(stream_out &out, uint32_t value);  // compact when the stream is
uint32_t read_u16(stream_in &in);                 // whole 32 bits in compact mode
void write_s16(stream_out &out, int32_t value);
int32_t read_s16(stream_in &in);
void write_u16_plain(stream_out &out, uint16_t value);
uint16_t read_u16_plain(stream_in &in);
void write_u32(stream_out &out, uint32_t value);
uint32_t read_u32(stream_in &in);
void write_s32_encoding(stream_out &out, int32_t value);
int32_t read_s32_encoding(stream_in &in);
void write_string(stream_out &out, const std::string &text);
// Refuses a length above limit ("string too long") before buffering it.
std::string read_string(stream_in &in, uint32_t limit);

struct pixel_format {
    uint32_t bits_per_pixel = 32;
    uint32_t depth = 24;
    bool big_endian = false;
    bool true_colour = true;
    uint32_t red_max = 255, red_half = 127, red_shift = 16, red_mask = 0xFF0000;
    uint32_t green_max = 255, green_half = 127, green_shift = 8, green_mask = 0xFF00;
    uint32_t blue_max = 255, blue_half = 127, blue_shift = 0, blue_mask = 0xFF;

    // Recomputes the halves and masks from the maxima and shifts.
    void derive();
    bool operator==(const pixel_format &o) const;
};
void write_pixel_format(stream_out &out, const pixel_format &format);
void read_pixel_format(stream_in &in, pixel_format &format);

struct rect_header {
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t encoding = 0;
    bool operator==(const rect_header &) const = default;
};
void write_rect_header(stream_out &out, const rect_header &header);
void read_rect_header(stream_in &in, rect_header &header);
// One item of a BackBuffer rectangle's list: x, y, width and height as u16
// fields, compact integers in a compact update like every u16 there; the
// encoding field is not on the wire.
void write_back_buffer_item(stream_out &out, const rect_header &item);
rect_header read_back_buffer_item(stream_in &in);

struct protocol_version {
    int32_t major = -1;  // -1: the field did not parse
    int32_t minor = -1;
};
void write_protocol_version(stream_out &out, const protocol_version &version);
void read_protocol_version(stream_in &in, protocol_version &version);

// The viewer's answer to the server's version: 3.9 for 4.x and later, else
// 3.minor capped at 9. "invalid init string", "unsupported protocol".
protocol_version choose_client_version(const protocol_version &server);
// Compact mode is on exactly for an agreed 3.9.
bool version_is_compact(const protocol_version &agreed);

struct server_init {
    uint32_t width = 0;
    uint32_t height = 0;
    pixel_format format;
    std::string name;
};
// The desktop name is refused above this many bytes.
inline constexpr uint32_t max_desktop_name = 65536;
void write_server_init(stream_out &out, const server_init &init);
void read_server_init(stream_in &in, server_init &init, uint32_t name_limit = max_desktop_name);

// FramebufferUpdate: the flag byte sets the stream's compact mode for the
// count and every rectangle (only when compact mode was agreed).
void write_update_header(stream_out &out, bool agreed_compact, uint32_t count);
uint32_t read_update_header(stream_in &in, bool agreed_compact);

struct colour_map {
    uint32_t first = 0;
    struct rgb {
        uint32_t red = 0, green = 0, blue = 0;
        bool operator==(const rgb &) const = default;
    };
    std::vector<rgb> colours;
};
void write_colour_map(stream_out &out, bool agreed_compact, const colour_map &map);
// Refuses more than limit entries ("too many colours").
void read_colour_map(stream_in &in, bool agreed_compact, colour_map &map, uint32_t limit = 65536);

struct update_request {
    uint8_t not_focused = 0;
    uint8_t incremental = 0;
    uint8_t refresh = 0;
    uint8_t lossy = 0;
    uint8_t jpeg_level = 0;  // 0..7
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const update_request &) const = default;
};
uint8_t update_request_flags(const update_request &request);
void write_update_request(stream_out &out, const update_request &request);
void read_update_request(stream_in &in, update_request &request);

void write_set_encodings(stream_out &out, const std::vector<int32_t> &encodings);
// Refuses more than limit encodings ("too many encodings").
void read_set_encodings(stream_in &in, std::vector<int32_t> &encodings, uint32_t limit = 4096);

struct cut_text {
    std::string text;
    uint8_t flags = 0;      // bit 0: zlib-compressed
    uint8_t direction = 0;  // 1: server to client (type 3); else type 6
};
void write_cut_text(stream_out &out, const cut_text &record);
// The direction is the caller's; a length above limit is refused
// ("cut text too long") before anything is buffered for it.
void read_cut_text(stream_in &in, cut_text &record, uint32_t limit);

struct copy_source {
    uint32_t x = 0, y = 0;
};
void write_copy_source(stream_out &out, const copy_source &source);
void read_copy_source(stream_in &in, copy_source &source);

// Server message types 15 and 16: read and dropped.
void read_console_buffer(stream_in &in);

// Key and pointer events (client to server).
struct key_event {
    uint8_t down = 0;
    uint16_t method = 0;
    uint32_t key = 0;
};
void write_key_event(stream_out &out, const key_event &event);
void read_key_event(stream_in &in, key_event &event);
struct pointer_event {
    uint8_t mask = 0;
    uint16_t x = 0, y = 0;
};
void write_pointer_event(stream_out &out, const pointer_event &event);
void read_pointer_event(stream_in &in, pointer_event &event);
void read_set_pixel_format(stream_in &in, pixel_format &format);
void write_set_pixel_format(stream_out &out, const pixel_format &format);

// Encoding numbers.
namespace encoding {
inline constexpr int32_t raw = 0, copy_rect = 1, hextile = 5, zrle = 16, jpg = 19, back_buffer = 123,
                         zip_clipboard = -139, accept_encodings = -140, unicode_clipboard = -142,
                         update_options = -143, unicode_keys = -159, unicode_keys_alt = -191,
                         pixel_format = -175, focus_rect = -207, desktop_size = -223, cursor_pos = -238,
                         cursor = -239, x_cursor = -240;
}
// The name for logs; unknown numbers as lowercase hexadecimal.
std::string encoding_name(int32_t number);

// Message types.
namespace msg {
inline constexpr uint8_t set_pixel_format = 0, set_encodings = 2, update_request = 3, key_event = 4,
                         pointer_event = 5, client_cut_text = 6;
inline constexpr uint8_t framebuffer_update = 0, colour_map = 1, bell = 2, server_cut_text = 3, drag_drop = 12,
                         console_a = 15, console_b = 16;
}

} // namespace kvsc
