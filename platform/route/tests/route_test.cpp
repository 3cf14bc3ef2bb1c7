// The route tables: the fixture's longest-prefix choice and neighbour rows,
// and the kernel's tables asked about the loopback address.
#include <platform/route/route.h>

#include <mirn-rpt/core/exception.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class RouteFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/route-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::filesystem::create_directories(root + "/proc/net");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void tables(const std::string &route, const std::string &arp)
    {
        std::ofstream(root + "/proc/net/route")
            << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" << route;
        std::ofstream(root + "/proc/net/arp")
            << "IP address       HW type     Flags       HW address            Mask     Device\n" << arp;
    }
    std::string root;
};

TEST_F(RouteFixture, MostSpecificRouteWins)
{
    // Default via 192.168.1.1 on eth0; 192.168.1.0/24 on-link; 10.0.0.0/8
    // via 192.168.1.254.
    tables("eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
           "eth0\t0000000A\tFE01A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n",
           "");
    auto b = platform::route::fixture_backend(root);
    struct row {
        const char *destination;
        const char *gateway; // "" on-link
    } rows[] = {{"8.8.8.8", "192.168.1.1"}, {"192.168.1.77", ""}, {"10.1.2.3", "192.168.1.254"}};
    for (const row &r : rows) {
        const platform::route::ipv4_route route = b->route_towards(ip(r.destination));
        EXPECT_EQ(route.gateway ? platform::route::dotted(*route.gateway) : "", r.gateway) << r.destination;
        EXPECT_EQ(route.interface, "eth0");
    }
}

TEST_F(RouteFixture, NoMatchingRouteThrows)
{
    tables("eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", "");
    EXPECT_THROW(platform::route::fixture_backend(root)->route_towards(ip("8.8.8.8")), mirn::exception);
}

TEST_F(RouteFixture, NeighbourRows)
{
    tables("", "192.168.1.1      0x1         0x2         0a:1b:2c:3d:4e:5f     *        eth0\n"
               "192.168.1.9      0x1         0x0         00:00:00:00:00        *        eth0\n");
    auto b = platform::route::fixture_backend(root);
    EXPECT_EQ(b->neighbour_hardware_address(ip("192.168.1.1")), std::string("\x0a\x1b\x2c\x3d\x4e\x5f", 6));
    EXPECT_EQ(b->neighbour_hardware_address(ip("192.168.1.9")), "");
    EXPECT_EQ(b->neighbour_hardware_address(ip("192.168.1.2")), "");
}

TEST_F(RouteFixture, SystemBackendUsesTheFixtureUnderTheRoot)
{
    tables("lo\t0000007F\t0200007F\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", "");
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    const platform::route::ipv4_route route = platform::route::system_backend()->route_towards(ip("127.0.0.1"));
    unsetenv("QEL_SYSTEM_ROOT");
    ASSERT_TRUE(route.gateway);
    EXPECT_EQ(platform::route::dotted(*route.gateway), "127.0.0.2");
}

TEST(RouteNetlink, LoopbackIsOnLinkAndHasNoNeighbourAddress)
{
    auto b = platform::route::netlink_backend();
    const platform::route::ipv4_route route = b->route_towards(ip("127.0.0.1"));
    EXPECT_FALSE(route.gateway);
    EXPECT_EQ(route.interface, "lo");
    EXPECT_EQ(b->neighbour_hardware_address(ip("127.0.0.1")), "");
}

} // namespace
