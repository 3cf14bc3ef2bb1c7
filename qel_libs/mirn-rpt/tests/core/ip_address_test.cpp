#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/ip_address.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ip = mirn::ip_address;

TEST(IpAddress, ParseAndFormatRoundTrip)
{
    struct {
        const char *text;
        bool v4, v6;
        const char *canonical;        // cleanup(text, false)
        const char *canonical_mapped; // cleanup(text, true)
    } cases[] = {
        {"192.168.1.20", true, false, "192.168.1.20", "192.168.1.20"},
        {"0.0.0.0", true, false, "0.0.0.0", "0.0.0.0"},
        {"::", false, true, "::", "::"},
        {"::1", false, true, "::1", "::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", false, true, "2001:db8::1", "2001:db8::1"},
        {"::ffff:10.1.2.3", false, true, "::ffff:10.1.2.3", "10.1.2.3"},
        {"::FFFF:0a01:0203", false, true, "::ffff:10.1.2.3", "10.1.2.3"},
        {"fe80::1:2", false, true, "fe80::1:2", "fe80::1:2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ip::is_ipv4(c.text), c.v4) << c.text;
        EXPECT_EQ(ip::is_ipv6(c.text), c.v6) << c.text;
        EXPECT_TRUE(ip::is_ip(c.text)) << c.text;
        EXPECT_EQ(ip::cleanup(c.text, false), c.canonical) << c.text;
        EXPECT_EQ(ip::cleanup(c.text, true), c.canonical_mapped) << c.text;
    }
    for (const char *bad : {"", "host.example", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "::g", "1::2::3"}) {
        EXPECT_FALSE(ip::is_ip(bad)) << bad;
        EXPECT_THROW(ip::cleanup(bad, true), mirn::exception) << bad;
    }
    unsigned char raw4[4];
    unsigned char raw16[16];
    EXPECT_THROW(ip::ipv4_to_raw(raw4, "::1"), mirn::exception);
    EXPECT_THROW(ip::ipv6_to_raw(raw16, "1.2.3.4"), mirn::exception);
    try {
        ip::ipv4_to_raw(raw4, "nope");
        FAIL();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description().rfind("getaddrinfo error: ", 0), 0u) << e.description();
    }
    ip::ipv4_to_raw(raw4, "1.2.3.4");
    EXPECT_EQ(std::vector<int>(raw4, raw4 + 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST(IpAddress, MappedFormsAndMasks)
{
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6};
    unsigned char v4[4] = {};
    ip::ipv4_from_ipv6_raw(v4, mapped);
    EXPECT_EQ(ip::ipv4_from_raw(v4), "9.8.7.6");
    unsigned char plain[16] = {0x20, 0x01, 0x0d, 0xb8};
    unsigned char untouched[4] = {1, 1, 1, 1};
    EXPECT_FALSE(ip::if_ipv4_from_ipv6_raw(untouched, plain));
    EXPECT_EQ(untouched[0], 1);
    try {
        ip::ipv4_from_ipv6_raw(untouched, plain);
        FAIL();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'ipv4_from_ipv6_raw'");
    }

    struct {
        int bits;
        const char *v4_result;
    } v4_bits[] = {{32, "192.168.171.205"}, {40, "192.168.171.205"}, {24, "192.168.171.0"},
                   {20, "192.168.160.0"},   {1, "128.0.0.0"},         {0, "0.0.0.0"}};
    for (const auto &c : v4_bits) {
        unsigned char a[4] = {192, 168, 171, 205};
        ip::ipv4_apply_bits_raw(a, c.bits);
        EXPECT_EQ(ip::ipv4_from_raw(a), c.v4_result) << c.bits;
    }
    struct {
        int bits;
        const char *v6_result;
    } v6_bits[] = {{128, "2001:db8:aaaa:bbbb::ffff"}, {200, "2001:db8:aaaa:bbbb::ffff"},
                   {64, "2001:db8:aaaa:bbbb::"},      {36, "2001:db8:a000::"}, {0, "::"}};
    for (const auto &c : v6_bits) {
        unsigned char a[16];
        ip::ipv6_to_raw(a, "2001:db8:aaaa:bbbb::ffff");
        ip::ipv6_apply_bits_raw(a, c.bits);
        EXPECT_EQ(ip::ipv6_from_raw(a), c.v6_result) << c.bits;
    }
    unsigned char a[4] = {10, 20, 30, 40};
    const unsigned char mask[4] = {255, 255, 0, 0};
    const unsigned char net[4] = {10, 20, 99, 99};
    EXPECT_TRUE(ip::match_ipv4_net_raw(a, net, mask));
    const unsigned char other[4] = {10, 21, 30, 40};
    EXPECT_FALSE(ip::match_ipv4_net_raw(other, net, mask));
    ip::ipv4_apply_mask_raw(a, mask);
    EXPECT_EQ(ip::ipv4_from_raw(a), "10.20.0.0");
}

TEST(IpAddress, EqualityNetworksAndRanges)
{
    struct {
        const char *a, *b;
        bool map, equal;
    } eq[] = {
        {"10.0.0.1", "10.0.0.1", false, true},  {"10.0.0.1", "10.0.0.2", false, false},
        {"10.0.0.1", "::ffff:10.0.0.1", false, false}, {"10.0.0.1", "::ffff:10.0.0.1", true, true},
        {"::1", "0:0::1", false, true},          {"127.0.0.1", "::1", true, false},
    };
    for (const auto &c : eq)
        EXPECT_EQ(ip::is_equal(c.a, c.b, c.map), c.equal) << c.a << " " << c.b;
    EXPECT_THROW(ip::is_equal("x", "1.2.3.4", true), mirn::exception);

    struct {
        const char *address, *network;
        int bits;
        bool map, match;
    } nets[] = {
        {"192.168.5.7", "192.168.0.0", 16, false, true},
        {"192.169.5.7", "192.168.0.0", 16, false, false},
        {"192.168.5.7", "192.168.5.8", 32, false, false},
        {"192.168.5.7", "192.168.5.7", 99, false, true},
        {"1.2.3.4", "9.9.9.9", 0, false, true},
        {"::ffff:192.168.5.7", "192.168.0.0", 16, true, true},
        {"::ffff:192.168.5.7", "192.168.0.0", 16, false, false},
        {"192.168.5.7", "::ffff:192.168.0.0", 112, true, true},
        {"192.168.5.7", "::ffff:192.169.0.0", 112, true, false},
        {"fe80::1234", "fe80::", 10, false, true},
        {"fec0::1234", "fe80::", 10, false, false},
    };
    for (const auto &c : nets)
        EXPECT_EQ(ip::match_net(c.address, c.network, c.bits, c.map), c.match) << c.address << " " << c.network;

    struct {
        const char *address, *first, *last;
        bool map, inside;
    } ranges[] = {
        {"10.0.0.5", "10.0.0.1", "10.0.0.9", false, true},
        {"10.0.0.1", "10.0.0.1", "10.0.0.9", false, true},
        {"10.0.0.9", "10.0.0.1", "10.0.0.9", false, true},
        {"10.0.0.10", "10.0.0.1", "10.0.0.9", false, false},
        {"10.0.1.0", "10.0.0.200", "10.0.2.0", false, true},
        {"200.0.0.0", "10.0.0.0", "100.0.0.0", false, false},
        {"::ffff:10.0.0.5", "10.0.0.1", "10.0.0.9", true, true},
        {"::ffff:10.0.0.5", "10.0.0.1", "10.0.0.9", false, false},
        {"::5", "::1", "::9", false, true},
    };
    for (const auto &c : ranges)
        EXPECT_EQ(ip::in_range(c.address, c.first, c.last, c.map), c.inside) << c.address;
}

TEST(IpAddress, AddressClasses)
{
    struct {
        const char *address;
        bool loopback, linklocal, priv;
    } cases[] = {
        {"127.0.0.1", true, false, false},        {"127.255.1.2", true, false, false},
        {"128.0.0.1", false, false, false},       {"169.254.1.1", false, true, false},
        {"169.254.0.7", false, false, false},     {"169.254.255.7", false, false, false},
        {"10.200.0.1", false, false, true},       {"172.16.0.1", false, false, true},
        {"172.31.255.255", false, false, true},   {"172.32.0.1", false, false, false},
        {"192.168.99.1", false, false, true},     {"192.169.0.1", false, false, false},
        {"::ffff:127.0.0.1", true, false, false}, {"::ffff:192.168.0.1", false, false, true},
        {"::1", true, false, false},              {"::2", false, false, false},
        {"fe80::1", false, true, false},          {"febf::1", false, true, false},
        {"fec0::1", false, false, false},         {"fc00::1", false, false, true},
        {"fdff::1", false, false, true},          {"2001:db8::1", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ip::is_network(c.address, ip::network_localhost), c.loopback) << c.address;
        EXPECT_EQ(ip::is_network(c.address, ip::network_linklocal), c.linklocal) << c.address;
        EXPECT_EQ(ip::is_network(c.address, ip::network_private), c.priv) << c.address;
        EXPECT_EQ(ip::is_network(c.address, ip::network_intranet), c.loopback || c.linklocal || c.priv) << c.address;
    }
    EXPECT_THROW(ip::is_network("not an address", ip::network_private), mirn::exception);
    EXPECT_THROW(ip::is_network("10.0.0.1", static_cast<ip::network_type>(9)), mirn::exception);
}

} // namespace
