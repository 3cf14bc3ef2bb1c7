#include "jox_rpc_con_wol.h"

#include <platform/route/route.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>

namespace qel_jox {

namespace {

const mirn::errlog g_log("ip2gw");
// An outside address: the route towards it is the default route.
const char *const k_outside = "1.1.1.1";

// The base-library exception of `operation` with the cause appended.
mirn::exception failure(int line, const char *operation, const mirn::exception &cause)
{
    mirn::exception e = mirn::exception::fileline(__FILE__, line, operation);
    e.stream() << " " << cause.description();
    return e;
}

uint32_t parse_ipv4(const std::string &text, bool &ok)
{
    in_addr a{};
    ok = ::inet_pton(AF_INET, text.c_str(), &a) == 1;
    return a.s_addr;
}

} // namespace

std::optional<uint32_t> get_ipv4_2_gw(uint32_t address)
{
    platform::route::ipv4_route route;
    try {
        route = platform::route::system_backend()->route_towards(address);
    } catch (const mirn::exception &e) {
        throw failure(__LINE__, "get_ipv4_2_gw", e);
    }
    if (route.gateway) {
        g_log.log(0, (mirn::fmt("found gateway: %1%") % platform::route::dotted(*route.gateway)).str());
        return route.gateway;
    }
    g_log.log(0, "on same network");
    return std::nullopt;
}

std::string get_arp_from_ip(uint32_t address)
{
    std::string hardware;
    try {
        hardware = platform::route::system_backend()->neighbour_hardware_address(address);
    } catch (const mirn::exception &e) {
        throw failure(__LINE__, "get_arp_from_ip", e);
    }
    if (hardware.size() != 6)
        return "";
    char text[18];
    const auto *b = reinterpret_cast<const unsigned char *>(hardware.data());
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

std::string get_wol_mac(const std::string &server_address)
{
    bool ok = false;
    uint32_t address = parse_ipv4(server_address, ok);
    if (!ok)
        address = parse_ipv4(k_outside, ok);
    std::optional<uint32_t> gateway = get_ipv4_2_gw(address);
    if (!gateway) {
        bool outside_ok = false;
        try {
            gateway = get_ipv4_2_gw(parse_ipv4(k_outside, outside_ok));
        } catch (const mirn::exception &) {
            // No default route at all: no gateway to wake through.
        }
        if (!gateway)
            throw mirn::exception::function("get_ipv4_2_gw_2_mac");
        g_log.log(0, "on same network");
    }
    return get_arp_from_ip(*gateway);
}

} // namespace qel_jox
