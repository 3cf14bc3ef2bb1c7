// libFuzzer target: what the server sends on a control connection, as the
// channel delivers it: frames (4-byte big-endian length, then the packet)
// of replies ("ok", "error", "notify"), relayed messages ("data"),
// requests ("rpc2") and "stop_connection". The first byte is the service
// flag (bit 0) and the user store (bit 1), the second the size of the
// pieces the bytes arrive in (0: at once). Any bytes end this connection
// at worst: never a crash, never the fatal stop.
#include "control_fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    control_fuzz::feed(data[0], std::string(reinterpret_cast<const char *>(data) + 2, size - 2), data[1]);
    return 0;
}
