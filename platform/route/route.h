#pragma once
// platform::route: the two questions the wake-on-LAN lookup asks of the
// system's IPv4 tables, behind one seam.
//
// - route_towards(destination): the route the system would take to reach an
//   IPv4 address: through a gateway (its address) or on a directly attached
//   network (no gateway).
// - neighbour_hardware_address(address): the hardware address the neighbour
//   (ARP) table holds for an address; empty when it holds no 6-byte one.
//
// Backends: the kernel's tables through netlink (only the tables are asked,
// no packet leaves the machine), or, when the system root holds
// proc/net/route, the fixture tables there in the format of Linux's
// /proc/net/route and /proc/net/arp (tests; CI machines may lack a default
// route). Addresses are in network byte order. Failures of the system throw
// mirn::exception. Any thread; no shared state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::route {

struct ipv4_route {
    // The gateway when the route goes through one, else empty (on-link).
    std::optional<uint32_t> gateway;
    // The outgoing interface's name, empty when the table does not say.
    std::string interface;
};

class backend {
public:
    virtual ~backend() = default;
    // Throws mirn::exception when the tables have no route at all.
    virtual ipv4_route route_towards(uint32_t destination) = 0;
    // Six bytes, or empty.
    virtual std::string neighbour_hardware_address(uint32_t address) = 0;
};

// The backend for the current system root (chosen on every call).
std::unique_ptr<backend> system_backend();

std::unique_ptr<backend> netlink_backend();
// Reads <root>/proc/net/route and <root>/proc/net/arp on each question.
std::unique_ptr<backend> fixture_backend(const std::string &root);

// Dotted text of an address in network order.
std::string dotted(uint32_t address);

} // namespace platform::route
