#include "wire.h"

#include <mirn-rpt/core/exception.h>

#include <cstdio>
#include <cstring>

namespace kvsc {
namespace {

void put(stream_out &out, std::initializer_list<uint8_t> bytes)
{
    out.reserve(bytes.size());
    for (uint8_t b : bytes)
        *out.pos++ = b;
    out.written += bytes.size();
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

void writeCompactU32(stream_out &out, uint32_t v)
{
    if (!out.compact)
        return write_u32(out, v);
    if (v < 0x80)
        put(out, {uint8_t(v)});
    else if (v < 0x4000)
        put(out, {uint8_t(0x80 | (v >> 8)), uint8_t(v)});
    else if (v < 0x200000)
        put(out, {uint8_t(0xC0 | (v >> 16)), uint8_t(v >> 8), uint8_t(v)});
    else
        put(out, {0xE0, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

uint32_t readCompactU32(stream_in &in)
{
    if (!in.compact)
        return read_u32(in);
    in.ensure(1);
    const uint8_t *p = in.pos;
    const uint8_t b = p[0];
    if (!(b & 0x80)) {
        in.pos += 1;
        return b;
    }
    if ((b & 0xC0) == 0x80) {
        in.ensure(2);
        in.pos += 2;
        return uint32_t(b & 0x3F) << 8 | p[1];
    }
    if ((b & 0xE0) == 0xC0) {
        in.ensure(3);
        in.pos += 3;
        return uint32_t(b & 0x1F) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    in.ensure(5);
    in.pos += 5;
    return be32(p + 1);
}

void write_u16_plain(stream_out &out, uint16_t v) { put(out, {uint8_t(v >> 8), uint8_t(v)}); }

uint16_t read_u16_plain(stream_in &in)
{
    in.ensure(2);
    const uint16_t v = uint16_t(in.pos[0] << 8 | in.pos[1]);
    in.pos += 2;
    return v;
}

void write_u16(stream_out &out, uint32_t v)
{
    if (out.compact)
        writeCompactU32(out, v);
    else
        write_u16_plain(out, uint16_t(v));
}

uint32_t read_u16(stream_in &in)
{
    return in.compact ? readCompactU32(in) : read_u16_plain(in);
}

void write_s16(stream_out &out, int32_t v)
{
    if (!out.compact)
        return write_u16_plain(out, uint16_t(v));
    const uint32_t magnitude = v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
    writeCompactU32(out, v < 0 ? magnitude * 2 + 1 : magnitude * 2);
}

int32_t read_s16(stream_in &in)
{
    if (!in.compact)
        return int16_t(read_u16_plain(in));
    const uint32_t r = readCompactU32(in);
    return (r & 1) ? -int32_t(r >> 1) : int32_t(r >> 1);
}

void write_u32(stream_out &out, uint32_t v)
{
    put(out, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

uint32_t read_u32(stream_in &in)
{
    in.ensure(4);
    const uint32_t v = be32(in.pos);
    in.pos += 4;
    return v;
}

void write_s32_encoding(stream_out &out, int32_t v) { writeCompactU32(out, uint32_t(v)); }
int32_t read_s32_encoding(stream_in &in) { return int32_t(readCompactU32(in)); }

void write_string(stream_out &out, const std::string &text)
{
    write_u32(out, uint32_t(text.size()));
    out.bytes(text.data(), text.size());
}

std::string read_string(stream_in &in, uint32_t limit)
{
    const uint32_t length = read_u32(in);
    if (length > limit)
        throw mirn::exception("string too long");
    in.ensure(length);
    std::string text(reinterpret_cast<const char *>(in.pos), length);
    in.pos += length;
    return text;
}

void pixel_format::derive()
{
    red_half = red_max >> 1;
    green_half = green_max >> 1;
    blue_half = blue_max >> 1;
    red_mask = red_max << red_shift;
    green_mask = green_max << green_shift;
    blue_mask = blue_max << blue_shift;
}

bool pixel_format::operator==(const pixel_format &o) const
{
    return bits_per_pixel == o.bits_per_pixel && depth == o.depth && big_endian == o.big_endian &&
           true_colour == o.true_colour && red_max == o.red_max && green_max == o.green_max &&
           blue_max == o.blue_max && red_shift == o.red_shift && green_shift == o.green_shift &&
           blue_shift == o.blue_shift;
}

void write_pixel_format(stream_out &out, const pixel_format &f)
{
    put(out, {uint8_t(f.bits_per_pixel), uint8_t(f.depth), uint8_t(f.big_endian ? 1 : 0),
              uint8_t(f.true_colour ? 1 : 0), uint8_t(f.red_max >> 8), uint8_t(f.red_max),
              uint8_t(f.green_max >> 8), uint8_t(f.green_max), uint8_t(f.blue_max >> 8), uint8_t(f.blue_max),
              uint8_t(f.red_shift), uint8_t(f.green_shift), uint8_t(f.blue_shift), 0, 0, 0});
}

void read_pixel_format(stream_in &in, pixel_format &f)
{
    in.ensure(16);
    const uint8_t *p = in.pos;
    f.bits_per_pixel = p[0];
    f.depth = p[1];
    f.big_endian = p[2] != 0;
    f.true_colour = p[3] != 0;
    f.red_max = uint32_t(p[4] << 8 | p[5]);
    f.green_max = uint32_t(p[6] << 8 | p[7]);
    f.blue_max = uint32_t(p[8] << 8 | p[9]);
    f.red_shift = p[10];
    f.green_shift = p[11];
    f.blue_shift = p[12];
    // A shift past the 32-bit pixel places no channel; the masks could not
    // be formed from it.
    if (f.red_shift > 31 || f.green_shift > 31 || f.blue_shift > 31)
        throw mirn::exception("pixel format shift out of range");
    f.derive();
    in.pos += 16;
}

void write_rect_header(stream_out &out, const rect_header &h)
{
    // A cursor's hotspot and a focus rectangle's corner are signed: in a
    // compact update the sign is the lowest bit, as the viewer reads them.
    if (h.encoding == encoding::cursor || h.encoding == encoding::focus_rect) {
        write_s16(out, h.x);
        write_s16(out, h.y);
    } else {
        write_u16(out, uint32_t(h.x));
        write_u16(out, uint32_t(h.y));
    }
    write_u16(out, uint32_t(h.width));
    write_u16(out, uint32_t(h.height));
    write_s32_encoding(out, h.encoding);
}

void read_rect_header(stream_in &in, rect_header &h)
{
    h.x = int32_t(read_u16(in));
    h.y = int32_t(read_u16(in));
    h.width = int32_t(read_u16(in));
    h.height = int32_t(read_u16(in));
    h.encoding = read_s32_encoding(in);
}

void write_back_buffer_item(stream_out &out, const rect_header &item)
{
    write_u16(out, uint32_t(item.x));
    write_u16(out, uint32_t(item.y));
    write_u16(out, uint32_t(item.width));
    write_u16(out, uint32_t(item.height));
}

rect_header read_back_buffer_item(stream_in &in)
{
    rect_header item;
    item.x = int32_t(read_u16(in));
    item.y = int32_t(read_u16(in));
    item.width = int32_t(read_u16(in));
    item.height = int32_t(read_u16(in));
    return item;
}

void write_protocol_version(stream_out &out, const protocol_version &v)
{
    char text[32];
    std::snprintf(text, sizeof text, "RFB %03d.%03d\n", v.major, v.minor);
    out.bytes(text, 12);
}

namespace {
int32_t three_digits(const uint8_t *p)
{
    int32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}
} // namespace

void read_protocol_version(stream_in &in, protocol_version &v)
{
    in.ensure(12);
    const uint8_t *p = in.pos;
    const bool frame = std::memcmp(p, "RFB ", 4) == 0 && p[7] == '.' && p[11] == '\n';
    v.major = frame ? three_digits(p + 4) : -1;
    v.minor = frame ? three_digits(p + 8) : -1;
    in.pos += 12;
}

protocol_version choose_client_version(const protocol_version &server)
{
    if (server.major < 0 || server.minor < 0)
        throw mirn::exception("invalid init string");
    if (server.major < 3 || (server.major == 3 && server.minor < 7))
        throw mirn::exception("unsupported protocol");
    if (server.major >= 4)
        return {3, 9};
    return {3, server.minor > 9 ? 9 : server.minor};
}

bool version_is_compact(const protocol_version &agreed) { return agreed.major == 3 && agreed.minor == 9; }

void write_server_init(stream_out &out, const server_init &init)
{
    write_u16_plain(out, uint16_t(init.width));
    write_u16_plain(out, uint16_t(init.height));
    write_pixel_format(out, init.format);
    write_string(out, init.name);
}

void read_server_init(stream_in &in, server_init &init, uint32_t name_limit)
{
    init.width = read_u16_plain(in);
    init.height = read_u16_plain(in);
    read_pixel_format(in, init.format);
    init.name = read_string(in, name_limit);
}

void write_update_header(stream_out &out, bool agreed_compact, uint32_t count)
{
    out.compact = agreed_compact ? 1 : 0;
    out.u8(msg::framebuffer_update);
    out.u8(out.compact);
    write_u16(out, count);
}

uint32_t read_update_header(stream_in &in, bool agreed_compact)
{
    const uint8_t flag = in.u8();
    in.compact = (agreed_compact && flag) ? 1 : 0;
    return read_u16(in);
}

void write_colour_map(stream_out &out, bool agreed_compact, const colour_map &map)
{
    out.compact = agreed_compact ? 1 : 0;
    out.u8(msg::colour_map);
    out.u8(out.compact);
    write_u16(out, map.first);
    write_u16(out, uint32_t(map.colours.size()));
    for (const auto &c : map.colours) {
        write_u16(out, c.red);
        write_u16(out, c.green);
        write_u16(out, c.blue);
    }
}

void read_colour_map(stream_in &in, bool agreed_compact, colour_map &map, uint32_t limit)
{
    const uint8_t flag = in.u8();
    in.compact = (agreed_compact && flag) ? 1 : 0;
    map.first = read_u16(in);
    const uint32_t count = read_u16(in);
    if (count > limit)
        throw mirn::exception("too many colours");
    // Each entry takes at least three bytes: wait for them before allocating.
    in.ensure(uint64_t(count) * 3);
    map.colours.clear();
    map.colours.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        colour_map::rgb c;
        c.red = read_u16(in);
        c.green = read_u16(in);
        c.blue = read_u16(in);
        map.colours.push_back(c);
    }
}

uint8_t update_request_flags(const update_request &r)
{
    return uint8_t((r.incremental ? 1 : 0) | (r.refresh ? 2 : 0) | ((r.jpeg_level & 7) << 2) | (r.lossy ? 0x20 : 0) |
                   (r.not_focused ? 0x40 : 0));
}

void write_update_request(stream_out &out, const update_request &r)
{
    out.u8(msg::update_request);
    out.u8(update_request_flags(r));
    write_u16_plain(out, uint16_t(r.x));
    write_u16_plain(out, uint16_t(r.y));
    write_u16_plain(out, uint16_t(r.width));
    write_u16_plain(out, uint16_t(r.height));
}

void read_update_request(stream_in &in, update_request &r)
{
    in.ensure(9);
    const uint8_t flags = in.u8();
    r.incremental = flags & 1;
    r.refresh = (flags >> 1) & 1;
    r.jpeg_level = (flags >> 2) & 7;
    r.lossy = (flags >> 5) & 1;
    r.not_focused = (flags >> 6) & 1;
    r.x = read_u16_plain(in);
    r.y = read_u16_plain(in);
    r.width = read_u16_plain(in);
    r.height = read_u16_plain(in);
}

void write_set_encodings(stream_out &out, const std::vector<int32_t> &encodings)
{
    out.u8(msg::set_encodings);
    out.u8(0);
    write_u16_plain(out, uint16_t(encodings.size()));
    for (int32_t e : encodings)
        write_u32(out, uint32_t(e));
}

void read_set_encodings(stream_in &in, std::vector<int32_t> &encodings, uint32_t limit)
{
    in.skip(1);
    const uint16_t count = read_u16_plain(in);
    if (count > limit)
        throw mirn::exception("too many encodings");
    in.ensure(uint64_t(count) * 4);
    encodings.clear();
    encodings.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        encodings.push_back(int32_t(read_u32(in)));
}

void write_cut_text(stream_out &out, const cut_text &r)
{
    out.u8(r.direction == 1 ? msg::server_cut_text : msg::client_cut_text);
    put(out, {r.flags, 0, 0});
    write_string(out, r.text);
}

void read_cut_text(stream_in &in, cut_text &r, uint32_t limit)
{
    in.ensure(7);
    r.flags = in.u8();
    in.skip(2);
    const uint32_t length = read_u32(in);
    if (length > limit)
        throw mirn::exception("cut text too long");
    in.ensure(length);
    r.text.assign(reinterpret_cast<const char *>(in.pos), length);
    in.pos += length;
}

void write_copy_source(stream_out &out, const copy_source &s)
{
    write_u16(out, s.x);
    write_u16(out, s.y);
}

void read_copy_source(stream_in &in, copy_source &s)
{
    s.x = read_u16(in);
    s.y = read_u16(in);
}

void read_console_buffer(stream_in &in)
{
    in.skip(1);
    read_u16_plain(in);
    read_u32(in);
    read_u32(in);
    read_u32(in);
}

void write_key_event(stream_out &out, const key_event &e)
{
    out.u8(msg::key_event);
    out.u8(e.down);
    write_u16_plain(out, e.method);
    write_u32(out, e.key);
}

void read_key_event(stream_in &in, key_event &e)
{
    in.ensure(7);
    e.down = in.u8();
    e.method = read_u16_plain(in);
    e.key = read_u32(in);
}

void write_pointer_event(stream_out &out, const pointer_event &e)
{
    out.u8(msg::pointer_event);
    out.u8(e.mask);
    write_u16_plain(out, e.x);
    write_u16_plain(out, e.y);
}

void read_pointer_event(stream_in &in, pointer_event &e)
{
    in.ensure(5);
    e.mask = in.u8();
    e.x = read_u16_plain(in);
    e.y = read_u16_plain(in);
}

void write_set_pixel_format(stream_out &out, const pixel_format &format)
{
    put(out, {msg::set_pixel_format, 0, 0, 0});
    write_pixel_format(out, format);
}

void read_set_pixel_format(stream_in &in, pixel_format &format)
{
    in.ensure(19);
    in.skip(3);
    read_pixel_format(in, format);
}

std::string encoding_name(int32_t n)
{
    switch (n) {
    case 0: return "Raw";
    case 1: return "CopyRect";
    case 5: return "Hextile";
    case 16: return "ZRLE";
    case 19: return "JPG";
    case 123: return "BackBuffer";
    case -139: return "ZipClipboard";
    case -140: return "AcceptEncodings";
    case -142: return "UnicodeClipboard";
    case -143: return "UpdateOptions";
    case -159: return "UnicodeKeys";
    case -175: return "PixelFormat";
    case -207: return "FocusRect";
    case -223: return "DesktopSize";
    case -238: return "CursorPos";
    case -239: return "Cursor";
    case -240: return "XCursor";
    default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%x", uint32_t(n));
    return text;
}

} // namespace kvsc
