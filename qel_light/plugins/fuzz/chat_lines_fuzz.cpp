// libFuzzer target: a chat line as the peer sends it, read on either side
// (byte-order mark, line breaks, the prefix read back) and made safe to
// show. Any bytes give a line whose shown text carries no markup of the
// peer's: between its "<br/>" breaks no '<', '>' or '"' is left.
#include <qel_light/plugins/chat/chat_plugin.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string wire(reinterpret_cast<const char *>(data), size);
    for (const char *side : {"client", "desk"}) {
        plugin_chat::string_map line = plugin_chat::make_line(wire, side);
        const std::string shown = plugin_chat::escape_peer_text(line["text"]);
        std::string rest;
        for (size_t at = 0;;) {
            const size_t br = shown.find("<br/>", at);
            rest += shown.substr(at, br == std::string::npos ? br : br - at);
            if (br == std::string::npos)
                break;
            at = br + 5;
        }
        QEL_FUZZ_CHECK(rest.find_first_of("<>\"") == std::string::npos);
        if (line.count("origin"))
            QEL_FUZZ_CHECK(line["remote"] == (line["origin"] != side ? "true" : "false"));
    }
    return 0;
}
