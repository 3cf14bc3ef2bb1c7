#pragma once
// The running CRC-32 (ISO-HDLC / IEEE 802.3) that file transfers keep over
// their data. Starting from 0, feeding a message whole or in any pieces gives
// its standard CRC-32; a length of 0 or less changes nothing. Computed by
// zlib's crc32, so no table of the library's is needed.
#include <cstdint>

namespace mirn {

class netbuf;

void update_crc_32(uint32_t &crc, const void *bytes, int32_t length);
// Feeds the buffer's chunks in order.
void update_crc_32(uint32_t &crc, const netbuf &bytes);

} // namespace mirn
