#include <mirn-rpt/relay/crc_32.h>

#include <mirn-rpt/core/netbuf.h>

#include <zlib.h>

namespace mirn {

// zlib's crc32 is the same CRC (same polynomial, same pre- and
// post-inversion, so the same running value) and several times faster than
// a byte-at-a-time table walk; file transfers run it over every byte on
// both sides.
void update_crc_32(uint32_t &crc, const void *bytes, int32_t length)
{
    if (length <= 0)
        return;
    crc = static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef *>(bytes), static_cast<uInt>(length)));
}

void update_crc_32(uint32_t &crc, const netbuf &bytes)
{
    for (netbuf::iterator it(bytes); it.valid(); it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        update_crc_32(crc, data, length);
    }
}

} // namespace mirn
