// libFuzzer target: the client messages and server requests dispatchers of
// a control connection, one packet each, framed whole. The first byte is
// the service flag (bit 0) and the user store (bit 1); bit 2 picks the kind
// put on top of the rest, "rpc2" (set) or "data". Any fields end this
// connection at worst: never a crash, never the fatal stop.
#include "control_fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    mirn::netbuf packet = mirn::netbuf::from_string(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    mirn_packet<std::string>::push(packet, std::string((data[0] & 4) ? "rpc2" : "data"));
    control_fuzz::feed(data[0], mirn::packetize(packet).to_string(), 0);
    return 0;
}
