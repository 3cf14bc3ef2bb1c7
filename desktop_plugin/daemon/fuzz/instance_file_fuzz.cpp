// libFuzzer target: the restart helper's instance files, which it reads back
// from its instance folder at every scan. Any bytes are read or refused with
// mirn::exception, never a crash; what reads whole writes back to bytes that
// read to the same instance and write to themselves again.
#include <daemon/safe_id.h>
#include <daemon/service.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool same(const daemon_impl::process &a, const daemon_impl::process &b)
{
    return a.id == b.id && a.parameters == b.parameters && a.executable == b.executable && a.args == b.args;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    daemon_impl::process first;
    try {
        daemon_impl::read_instance_file(
            mirn::netbuf::from_string(std::string(reinterpret_cast<const char *>(data), size)), first);
    } catch (const mirn::exception &) {
        return 0;
    }
    QEL_FUZZ_CHECK(daemon_impl::is_safe_id(first.id));
    const std::string written = daemon_impl::instance_file_bytes(first);
    daemon_impl::process again;
    daemon_impl::read_instance_file(mirn::netbuf::from_string(written), again);
    QEL_FUZZ_CHECK(same(first, again));
    QEL_FUZZ_CHECK(daemon_impl::instance_file_bytes(again) == written);
    return 0;
}
