#pragma once
// One WebSocket frame header (protocol version 13) and the reader that takes
// whole frames off the front of a byte buffer.
//
// The header is a plain value. dump() writes exactly size_in_bytes() bytes;
// multi-byte lengths go most significant byte first, with the shortest form
// for the length. The masking key is kept as its four bytes in wire order,
// the order in which they are applied to the payload.
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <optional>

namespace mirn {

struct websocket_frame_header_13 {
    uint8_t fin = 1;
    uint8_t rsv1 = 0, rsv2 = 0, rsv3 = 0;
    int opcode = 1; // only the low 4 bits travel
    uint64_t payload_length = 0;
    std::optional<uint32_t> masking_key;

    // 2, 4 or 10 bytes for the three length forms, 4 more with a key.
    int size_in_bytes() const;
    // Writes the header at `out` and advances it past the header.
    void dump(char *&out) const;
    // Appends `in` XOR the key's bytes, byte i with key byte i mod 4.
    static void apply_masking_key(netbuf &out, const netbuf &in, uint32_t key);
};

// Takes one whole frame from the front of `input`: fills `header`, appends
// the unmasked payload to `payload` and returns true. Returns false, taking
// nothing, while the frame is incomplete. Throws mirn::exception
// "parse_websocket_frame" for a reserved opcode, a fragmented control
// frame, a control frame with an extended length, or a payload above
// `limit` (known as soon as the header is complete).
bool parse_websocket_frame(websocket_frame_header_13 &header, netbuf &payload, netbuf &input, uint64_t limit);

} // namespace mirn
