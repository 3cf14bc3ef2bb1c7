#include "websocket_frame.h"

#include <mirn-rpt/core/exception.h>

#include <cstring>

namespace mirn {

namespace {

[[noreturn]] void violation() { throw exception("parse_websocket_frame"); }

int length_bytes(uint64_t length) { return length < 126 ? 0 : length < 65536 ? 2 : 8; }

} // namespace

int websocket_frame_header_13::size_in_bytes() const
{
    return 2 + length_bytes(payload_length) + (masking_key ? 4 : 0);
}

void websocket_frame_header_13::dump(char *&out) const
{
    unsigned char *p = reinterpret_cast<unsigned char *>(out);
    *p++ = static_cast<unsigned char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (rsv2 ? 0x20 : 0) | (rsv3 ? 0x10 : 0) |
                                      (opcode & 0x0f));
    const int extra = length_bytes(payload_length);
    const unsigned char mask = masking_key ? 0x80 : 0;
    *p++ = static_cast<unsigned char>(mask | (extra == 0 ? payload_length : extra == 2 ? 126 : 127));
    for (int i = extra - 1; i >= 0; --i)
        *p++ = static_cast<unsigned char>(payload_length >> (8 * i));
    if (masking_key) {
        std::memcpy(p, &*masking_key, 4);
        p += 4;
    }
    out = reinterpret_cast<char *>(p);
}

void websocket_frame_header_13::apply_masking_key(netbuf &out, const netbuf &in, uint32_t key)
{
    if (in.empty())
        return;
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    char *dst = out.allocate_back(in.size());
    size_t at = 0;
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        for (int i = 0; i < length; ++i, ++at)
            dst[at] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ k[at & 3]);
    }
}

bool parse_websocket_frame(websocket_frame_header_13 &header, netbuf &payload, netbuf &input, uint64_t limit)
{
    unsigned char head[14];
    const int available = input.size();
    if (available < 2)
        return false;
    input.copy_front(reinterpret_cast<char *>(head), available < 14 ? available : 14);
    const int opcode = head[0] & 0x0f;
    if ((opcode >= 3 && opcode <= 7) || opcode >= 11)
        violation();
    const bool fin = head[0] & 0x80;
    if (opcode >= 8 && !fin)
        violation();
    const int short_length = head[1] & 0x7f;
    if (short_length >= 126 && opcode >= 8)
        violation();
    const bool masked = head[1] & 0x80;
    const int extra = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const int header_size = 2 + extra + (masked ? 4 : 0);
    if (available < header_size)
        return false;
    uint64_t length = extra ? 0 : uint64_t(short_length);
    for (int i = 0; i < extra; ++i)
        length = (length << 8) | head[2 + i];
    if (length > limit)
        violation();
    if (uint64_t(available - header_size) < length)
        return false;

    header.fin = fin;
    header.rsv1 = (head[0] >> 6) & 1;
    header.rsv2 = (head[0] >> 5) & 1;
    header.rsv3 = (head[0] >> 4) & 1;
    header.opcode = opcode;
    header.payload_length = length;
    uint32_t key = 0;
    if (masked) {
        std::memcpy(&key, head + 2 + extra, 4);
        header.masking_key = key;
    }
    input.erase_front(header_size);
    if (!masked && payload.empty() && uint64_t(input.size()) == length) {
        payload.swap(input);
        return true;
    }
    netbuf body(input, 0, int(length));
    input.erase_front(int(length));
    if (masked)
        websocket_frame_header_13::apply_masking_key(payload, body, key);
    else
        payload.append_move(body);
    return true;
}

} // namespace mirn
