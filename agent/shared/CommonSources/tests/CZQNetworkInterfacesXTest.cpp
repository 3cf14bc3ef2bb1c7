#include "CZQNetworkInterfacesX.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

const char *kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT    \n";

std::string routeTable(const std::string &rows) { return kHeader + rows; }

// One row as the kernel pads it: tab-separated fields, blanks at the end.
std::string row(const std::string &iface, const char *destination, const char *flags, int metric, const char *mask)
{
    return iface + "\t" + destination + "\t010200C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask +
           "\t0\t0\t0        \n";
}

} // namespace

TEST(CZQNetworkInterfacesX, DefaultRouteIsTheUsableOneWithTheLowestMetric)
{
    struct Case {
        const char *name;
        std::string table;
        const char *expected;
    };
    const Case cases[] = {
        {"one default route", routeTable(row("eth0", "00000000", "0003", 0, "00000000") +
                                         row("eth0", "000200C0", "0001", 0, "00FFFFFF")),
         "eth0"},
        {"lowest metric wins", routeTable(row("wlan0", "00000000", "0003", 600, "00000000") +
                                          row("eth0", "00000000", "0003", 100, "00000000")),
         "eth0"},
        {"equal metrics: the first", routeTable(row("wlan0", "00000000", "0003", 100, "00000000") +
                                                row("eth0", "00000000", "0003", 100, "00000000")),
         "wlan0"},
        {"a route that is not up is passed over", routeTable(row("eth1", "00000000", "0002", 0, "00000000") +
                                                             row("eth0", "00000000", "0003", 50, "00000000")),
         "eth0"},
        {"only network routes", routeTable(row("eth0", "000200C0", "0001", 0, "00FFFFFF")), ""},
        {"a destination 0 with a mask is no default", routeTable(row("eth0", "00000000", "0001", 0, "000000FF")), ""},
        {"malformed rows are skipped", routeTable("eth0\t00000000\n" + row("tun0", "0000000G", "0003", 0, "00000000") +
                                                  row("eth0", "00000000", "0003", 0, "00000000")),
         "eth0"},
        {"header only", routeTable(""), ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CZQNetworkInterfacesX::defaultRouteInterface(c.table), c.expected) << c.name;
}

TEST(CZQNetworkInterfacesX, AddressIsTheRouteInterfacesElseTheFirstUpThatIsNotTheLoopback)
{
    const std::vector<CZQInterfaceAddress> machine = {
        {"lo", "127.0.0.1", true, true},
        {"docker0", "172.17.0.1", false, false},
        {"wlan0", "192.168.1.23", true, false},
        {"eth0", "10.0.0.5", true, false},
        {"eth0", "10.0.0.6", true, false},
    };
    struct Case {
        const char *name;
        const char *routeInterface;
        std::vector<CZQInterfaceAddress> addresses;
        const char *expected;
    };
    const Case cases[] = {
        {"the default route's interface", "eth0", machine, "10.0.0.5"},
        {"no default route", "", machine, "192.168.1.23"},
        {"the route's interface has no IPv4 address", "ppp0", machine, "192.168.1.23"},
        {"only the loopback and a down interface", "", {machine[0], machine[1]}, ""},
        {"no addresses at all", "eth0", {}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CZQNetworkInterfacesX::chooseAddress(c.routeInterface, c.addresses), c.expected) << c.name;
}

TEST(CZQNetworkInterfacesX, RouteTableIsReadUnderTheSystemRoot)
{
    TempSystemRoot root;
    const std::vector<CZQInterfaceAddress> here = CZQNetworkInterfacesX::addresses();
    EXPECT_EQ(CZQNetworkInterfacesX::currentAddress(), CZQNetworkInterfacesX::chooseAddress("", here))
        << "no route table under the root";
    for (const CZQInterfaceAddress &item : here) {
        if (item.loopback)
            continue;
        root.write("/proc/net/route", routeTable(row(item.interface, "00000000", "0003", 0, "00000000")));
        EXPECT_EQ(CZQNetworkInterfacesX::currentAddress(), CZQNetworkInterfacesX::chooseAddress(item.interface, here));
        break;
    }
}

TEST(CZQNetworkInterfacesX, ThisMachinesAnswerIsAnAddressOfItsDefaultRouteInterface)
{
    std::string out;
    if (FILE *ip = popen("ip -4 route show default 2>/dev/null", "r")) {
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, ip))
            out.append(buffer, n);
        pclose(ip);
    }
    // "default via 192.0.2.1 dev eth0 ..."
    std::istringstream words(out);
    std::string word, device;
    while (words >> word)
        if (word == "dev" && words >> device)
            break;
    if (device.empty())
        GTEST_SKIP() << "this machine has no IPv4 default route (or no ip command)";

    std::string routes;
    {
        std::FILE *f = std::fopen("/proc/net/route", "r");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, f))
            routes.append(buffer, n);
        std::fclose(f);
    }
    const std::string routeInterface = CZQNetworkInterfacesX::defaultRouteInterface(routes);
    EXPECT_EQ(routeInterface, device);
    const std::string answer = CZQNetworkInterfacesX::currentAddress();
    bool ofThatInterface = false;
    for (const CZQInterfaceAddress &item : CZQNetworkInterfacesX::addresses())
        ofThatInterface = ofThatInterface || (item.interface == device && item.address == answer);
    EXPECT_TRUE(ofThatInterface) << answer << " is not an address of " << device;
}
