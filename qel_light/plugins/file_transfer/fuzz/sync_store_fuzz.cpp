// libFuzzer target: the bytes of a ".file.sync.dat" store. Any bytes are
// read or refused with mirn::exception; what is read packs back to bytes
// that read to the same entries.
#include <qel_light/plugins/file_transfer/ft_sync_store.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    ft::sync_map entries;
    try {
        entries = ft::parse_sync_store(bytes);
    } catch (const mirn::exception &) {
        return 0;
    }
    QEL_FUZZ_CHECK(ft::parse_sync_store(ft::pack_sync_store(entries)) == entries);
    for (const auto &[name, record] : entries) {
        try {
            const ft::sync_record r = ft::parse_record(record);
            QEL_FUZZ_CHECK(ft::parse_record(ft::pack_record(r)).size == r.size);
        } catch (const mirn::exception &) {
        }
    }
    return 0;
}
