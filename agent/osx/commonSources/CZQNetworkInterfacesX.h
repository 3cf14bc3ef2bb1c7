#pragma once
// The machine's IPv4 interfaces as Linux reports them, where the Mac's network
// preferences and system_profiler report are missing: the interface of the
// default route ("/proc/net/route", read under the system root) and the
// addresses getifaddrs gives.
//
// The choice is made by pure functions over a route table and an address
// list, so tests drive it with fixtures; currentAddress() feeds them the
// machine's own. Thread-safe; nothing throws, failures give empty results.
#include <string>
#include <vector>

struct CZQInterfaceAddress
{
    std::string interface; // "eth0"
    std::string address;   // dotted IPv4, "192.168.1.23"
    bool up = false;
    bool loopback = false;
};

class CZQNetworkInterfacesX
{
public:
    static constexpr const char *ROUTE_TABLE = "/proc/net/route";

    // The interface of the usable default IPv4 route (destination and mask 0,
    // route up) with the lowest metric, the first of equals; empty when the
    // table has none or cannot be read.
    static std::string defaultRouteInterface(const std::string &routeTable);
    // This machine's IPv4 addresses, in getifaddrs order.
    static std::vector<CZQInterfaceAddress> addresses();
    // The first address of `routeInterface` when it has one; else the first
    // address of an interface that is up and not the loopback; else empty.
    static std::string chooseAddress(const std::string &routeInterface,
                                     const std::vector<CZQInterfaceAddress> &addresses);
    // chooseAddress over this machine's route table and addresses.
    static std::string currentAddress();
};
