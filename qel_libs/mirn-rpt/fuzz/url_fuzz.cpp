// libFuzzer target: URL parsing. Parsing never throws; a parsed URL written
// with as_string reads back to a URL that writes the same text, in both
// encoding modes, and its request target and Host value are written without
// a crash (a host that would bend the header is refused with the exception).
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/url.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const mirn::url parsed(text);
    (void)parsed.relative();
    (void)parsed.resolve_port();
    // A host with a ":" that is no IPv6 address is written as it is and
    // reads back as a host and a port.
    const bool plain_host = parsed.host.find(':') == std::string::npos || mirn::ip_address::is_ipv6(parsed.host);
    for (urlencode_mode mode : {urlencode_strict, urlencode_unreserved}) {
        const std::string written = parsed.as_string(mode);
        if (!plain_host)
            break;
        const mirn::url again(written);
        QEL_FUZZ_CHECK(again.as_string(mode) == written);
        QEL_FUZZ_CHECK(again.host == parsed.host);
        // A port is written only after a host.
        QEL_FUZZ_CHECK(again.port == (parsed.host.empty() ? 0 : parsed.port));
        // A path is written with its leading "/".
        QEL_FUZZ_CHECK(again.path == parsed.path || again.path == "/" + parsed.path);
        // A parameter without a name is not written.
        auto named = parsed.params;
        named.erase(std::string());
        QEL_FUZZ_CHECK(again.params == named);
        QEL_FUZZ_CHECK(again.fragment == parsed.fragment);
        (void)parsed.get_http_path(mode);
    }
    try {
        const std::string host = parsed.get_http_host();
        for (char c : host)
            QEL_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    } catch (const mirn::exception &) {
    }
    return 0;
}
