// The wake-on-LAN gateway address over fixture tables under the system
// root: the relay through a router, on the same network, by host name,
// without a default route, without a neighbour entry, and the text form.
#include <qel_ondurix/control/jox_rpc_con_wol.h>

#include <net/net_test_support.h>
#include <support/log_capture.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Routes: default via 192.168.1.1 (when `with_default`), 192.168.1.0/24
// on-link, 10.0.0.0/8 via 192.168.1.254.
const char *const k_default = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
const char *const k_lan = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
const char *const k_ten = "eth0\t0000000A\tFE01A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n";
const char *const k_arp = "192.168.1.1      0x1         0x2         0a:0b:0c:d0:e0:f0     *        eth0\n"
                          "192.168.1.254    0x1         0x2         00:11:22:33:44:55     *        eth0\n";

class WolMac : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("wol");
        ASSERT_FALSE(root.empty());
        std::filesystem::create_directories(root + "/proc/net");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    void tables(bool with_default, const std::string &arp = k_arp)
    {
        std::ofstream(root + "/proc/net/route") << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                                << (with_default ? k_default : "") << k_lan << k_ten;
        std::ofstream(root + "/proc/net/arp") << "IP address HW type Flags HW address Mask Device\n" << arp;
    }
    std::string root;
};

TEST_F(WolMac, GatewayHardwareAddressTable)
{
    tables(true);
    struct row {
        const char *server;
        const char *mac;
        const char *line;
    } rows[] = {
        {"10.20.30.40", "00:11:22:33:44:55", "found gateway: 192.168.1.254"},
        {"192.168.1.50", "0a:0b:0c:d0:e0:f0", "on same network"},
        {"relay.example.com", "0a:0b:0c:d0:e0:f0", "found gateway: 192.168.1.1"},
        {"8.8.8.8", "0a:0b:0c:d0:e0:f0", "found gateway: 192.168.1.1"},
    };
    for (const row &r : rows) {
        mirn_test::log_capture log;
        EXPECT_EQ(qel_jox::get_wol_mac(r.server), r.mac) << r.server;
        EXPECT_TRUE(log.wait(r.line, 5000)) << r.server << "\n" << log.all();
    }
}

TEST_F(WolMac, NoNeighbourEntryGivesEmptyText)
{
    tables(true, "");
    EXPECT_EQ(qel_jox::get_wol_mac("10.20.30.40"), "");
}

TEST_F(WolMac, NoDefaultRouteWithTheRelayOnTheSameNetworkThrows)
{
    tables(false);
    const std::string same = mirn_test::what_of([] { qel_jox::get_wol_mac("192.168.1.50"); });
    EXPECT_NE(same.find("'get_ipv4_2_gw_2_mac'"), std::string::npos) << same;
    // By host name the first lookup is the default route's, which fails.
    const std::string named = mirn_test::what_of([] { qel_jox::get_wol_mac("relay.example.com"); });
    EXPECT_NE(named.find(":get_ipv4_2_gw "), std::string::npos) << named;
}

} // namespace
