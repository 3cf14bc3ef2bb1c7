#pragma once
// The netmask of the local subnet that holds an address, for telling the
// server whether an operator is on the computer's own network.
#include <cstdint>

namespace mirn {

// Walks the IPv4 interfaces (loopback skipped) and returns, in host order,
// the netmask of the first one whose subnet holds `address` (host order);
// 0 when none does. The query socket is closed whatever the outcome.
uint32_t find_local_mask(uint32_t address);

} // namespace mirn
