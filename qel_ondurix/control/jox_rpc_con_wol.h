#pragma once
// The wake-on-LAN group of this computer: the hardware address of the
// gateway of its local network, found on the route towards the relay.
// The tables come from platform::route (the kernel's, or a fixture under
// the system root). Any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace qel_jox {

// "%02x:%02x:%02x:%02x:%02x:%02x" of the gateway's hardware address, "" when
// the neighbour table holds none. A server address that is not dotted IPv4
// (a host name) counts as 1.1.1.1, whose route is the default route. Throws
// mirn::exception "get_ipv4_2_gw_2_mac" when neither the relay's route nor
// the default route has a gateway, and what the tables throw.
std::string get_wol_mac(const std::string &server_address);

// The gateway towards an IPv4 address (network order), none when it is on a
// directly attached network. Logs "found gateway: %1%" or "on same network"
// (tag "ip2gw"); throws "get_ipv4_2_gw" when the tables have no route.
std::optional<uint32_t> get_ipv4_2_gw(uint32_t address);

// The hardware address the neighbour table holds for an address, as text;
// "" when absent.
std::string get_arp_from_ip(uint32_t address);

} // namespace qel_jox
