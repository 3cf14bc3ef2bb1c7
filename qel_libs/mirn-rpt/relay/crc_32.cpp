#include <mirn-rpt/relay/crc_32.h>

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/files.h>

namespace mirn {

void update_crc_32(uint32_t &crc, const void *bytes, int32_t length)
{
    if (length <= 0)
        return;
    const uint32_t *table = xfile::crc_32_table();
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    const unsigned char *const end = p + length;
    uint32_t c = ~crc;
    while (p != end)
        c = table[(c ^ *p++) & 0xFFu] ^ (c >> 8);
    crc = ~c;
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
