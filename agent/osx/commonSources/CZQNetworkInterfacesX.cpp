#include "CZQNetworkInterfacesX.h"

#include "CZQSystemRoot.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

constexpr std::streamsize kMaxRouteTable = 1 << 20; // far beyond any real table

bool hexField(const std::string &text, unsigned long &value)
{
    if (text.empty() || text.size() > 8)
        return false;
    char *end = nullptr;
    value = std::strtoul(text.c_str(), &end, 16);
    return *end == '\0';
}

} // namespace

std::string CZQNetworkInterfacesX::defaultRouteInterface(const std::string &routeTable)
{
    constexpr unsigned long routeUp = 0x1; // RTF_UP
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line); // the header: Iface Destination Gateway Flags ...
    std::string best;
    long bestMetric = LONG_MAX;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask))
            continue;
        unsigned long destinationValue = 0, flagsValue = 0, maskValue = 0;
        if (!hexField(destination, destinationValue) || !hexField(flags, flagsValue) || !hexField(mask, maskValue))
            continue;
        char *end = nullptr;
        const long metricValue = std::strtol(metric.c_str(), &end, 10);
        if (*end != '\0' || destinationValue != 0 || maskValue != 0 || !(flagsValue & routeUp))
            continue;
        if (metricValue < bestMetric) {
            best = iface;
            bestMetric = metricValue;
        }
    }
    return best;
}

std::vector<CZQInterfaceAddress> CZQNetworkInterfacesX::addresses()
{
    std::vector<CZQInterfaceAddress> result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            continue;
        CZQInterfaceAddress item;
        item.interface = entry->ifa_name;
        item.address = text;
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        result.push_back(std::move(item));
    }
    freeifaddrs(list);
    return result;
}

std::string CZQNetworkInterfacesX::chooseAddress(const std::string &routeInterface,
                                                 const std::vector<CZQInterfaceAddress> &addresses)
{
    if (!routeInterface.empty()) {
        for (const CZQInterfaceAddress &item : addresses)
            if (item.interface == routeInterface)
                return item.address;
    }
    for (const CZQInterfaceAddress &item : addresses)
        if (item.up && !item.loopback)
            return item.address;
    return std::string();
}

std::string CZQNetworkInterfacesX::currentAddress()
{
    std::ifstream in(CZQSystemRoot::path(ROUTE_TABLE), std::ios::binary);
    std::string table;
    if (in) {
        table.resize(static_cast<size_t>(kMaxRouteTable));
        in.read(table.data(), kMaxRouteTable);
        table.resize(static_cast<size_t>(in.gcount()));
    }
    return chooseAddress(defaultRouteInterface(table), addresses());
}
