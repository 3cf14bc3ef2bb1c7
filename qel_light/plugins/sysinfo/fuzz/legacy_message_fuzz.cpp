// libFuzzer target: the legacy system-information messages as a peer sends
// them. Any bytes decode or throw mirn::exception, never crash; an object
// that decodes stays within the peer bounds.
#include <qel_light/plugins/sysinfo/sysinfo_messages.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    namespace msg = plugin_sysinfo::msg;
    mirn::netbuf b = mirn::netbuf::from_string(std::string(reinterpret_cast<const char *>(data), size));
    try {
        const msg::message m = msg::decode_legacy(b);
        if (m.has_object)
            QEL_FUZZ_CHECK(msg::depth_of(m.object) <= msg::max_object_depth);
    } catch (const mirn::exception &) {
    }
    return 0;
}
