#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/net/util_sock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(HostPort, ParseAndMakeExamples)
{
    struct parse_case {
        const char *text;
        int default_port;
        const char *host;
        int port;
    };
    const parse_case parses[] = {
        {"[::1]:8080", 443, "::1", 8080},
        {"[::1]", 443, "::1", 443},
        {"[fe80::1]:x", 443, "fe80::1", 443},   // no digits: the default stays
        {"[::1]:80abc", 443, "::1", 80},        // trailing characters ignored
        {"::1", 443, "::1", 443},
        {"2001:0db8:0000::1", 443, "2001:db8::1", 443},
        {"::FFFF:10.1.2.3", 443, "10.1.2.3", 443},
        {"[::ffff:1.2.3.4]:22", 443, "1.2.3.4", 22},
        {"relay.example.com:abc", 443, "relay.example.com", 443},
        {"relay.example.com:8443", 443, "relay.example.com", 8443},
        {"Relay.Example.com", 80, "Relay.Example.com", 80}, // names stay as written
        {"10.1.2.3:99", 443, "10.1.2.3", 99},
        {"host:1:2", 443, "host", 1},
        {"", 443, "", 443},
    };
    for (const auto &c : parses) {
        SCOPED_TRACE(c.text);
        const mirn::hostport hp = mirn::hostport::parse(c.text, c.default_port);
        EXPECT_EQ(hp.host, c.host);
        EXPECT_EQ(hp.port, c.port);
    }

    struct make_case {
        const char *host;
        int port;
        const char *text;
    };
    const make_case makes[] = {
        {"::ffff:1.2.3.4", 80, "1.2.3.4:80"},
        {"fe80::1", 443, "[fe80::1]:443"},
        {"fe80::1", 0, "fe80::1"},
        {"2001:0db8:0000::1", 8080, "[2001:db8::1]:8080"},
        {"relay.example.com", 0, "relay.example.com"},
        {"relay.example.com", 443, "relay.example.com:443"},
        {"10.0.0.1", 22, "10.0.0.1:22"},
    };
    for (const auto &c : makes) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(mirn::hostport::make(c.host, c.port), c.text);
    }
}

TEST(HostPort, ResolutionOfNumbersAndFailures)
{
    unsigned out = 7;
    EXPECT_EQ(getAddrFromName("127.0.0.1", &out), 0);
    EXPECT_EQ(out, 0x7f000001u);
    out = 7;
    EXPECT_EQ(getAddrFromName("no-such-host.invalid", &out), -1);
    EXPECT_EQ(out, 7u);

    EXPECT_EQ(mirn::get_iaddr("10.1.2.3"), 0x0a010203u);
    for (const char *bad : {"", "no-such-host.invalid"}) {
        try {
            mirn::get_iaddr(bad);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), std::string("Unknown host ") + bad);
        }
    }

    struct case_t {
        const char *text;
        uint32_t ip;
        uint16_t port;
    };
    const case_t cases[] = {
        {"127.0.0.1", 0x7f000001u, 80},
        {"127.0.0.1:8080", 0x7f000001u, 8080},
        {"127.0.0.2:x", 0x7f000002u, 0}, // no number reads as 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const tIProcessId id = mirn::get_hostport(c.text, 80);
        EXPECT_EQ(id.ip, c.ip);
        EXPECT_EQ(id.port, c.port);
    }
    EXPECT_THROW(mirn::get_hostport(":80", 80), mirn::exception);
}

TEST(HostPort, ResolverFailuresKeepTheirText)
{
    try {
        unsigned char raw[4];
        mirn::ip_address::ipv4_to_raw(raw, "not an address");
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), mirn::getaddrinfo_exception(EAI_NONAME).description());
        EXPECT_EQ(e.description(), "getaddrinfo error: " + std::to_string(EAI_NONAME) + " '" +
                                       gai_strerror(EAI_NONAME) + "'");
    }
}

TEST(NiceUnit, Examples)
{
    struct case_t {
        unsigned long long value;
        const char *unit;
        unsigned long long base;
        const char *text;
    };
    const unsigned long long tb = 1024ull * 1024 * 1024 * 1024;
    const case_t cases[] = {
        {0, "B/s", 1024, "0.0 B/s"},
        {1023, "B", 1024, "1023.0 B"},
        {1024, "B", 1024, "1.0 KB"},
        {1536, "B", 1024, "1.5 KB"},
        {1637, "B", 1024, "1.5 KB"}, // 1.598: truncated, not rounded
        {10485760, "B", 1024, "10.0 MB"},
        {12345 * tb, "B", 1024, "12345.0 TB"}, // no prefix beyond T
        {~0ull, "B", 1024, "16777215.9 TB"},   // the largest count does not wrap
        {2500, "bit/s", 1000, "2.5 Kbit/s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mirn::nice_unit(c.value, c.unit, c.base), c.text);
    }
    EXPECT_EQ(mirn::nice_bytes(0, true), "0.0 B/s");
    EXPECT_EQ(mirn::nice_bytes(1536, false), "1.5 KB");
}

TEST(Interfaces, IPv4AddressesMatchGetifaddrs)
{
    std::vector<std::string> expected, expected_no_loopback;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
        expected.push_back(text);
        if (std::string(text).rfind("127.", 0) != 0)
            expected_no_loopback.push_back(text);
    }
    freeifaddrs(list);

    std::vector<std::string> all = mirn::get_nifs(false), skipped = mirn::get_nifs(true);
    EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
    EXPECT_EQ(std::find(skipped.begin(), skipped.end(), "127.0.0.1"), skipped.end());
    // Skipping keeps the others in the system's order.
    std::vector<std::string> filtered;
    for (const auto &a : all)
        if (a.rfind("127.", 0) != 0)
            filtered.push_back(a);
    EXPECT_EQ(skipped, filtered);
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST(Interfaces, EthernetHardwareAddressesMatchSysClassNet)
{
    std::vector<std::string> expected;
    if (DIR *d = opendir("/sys/class/net")) {
        while (dirent *e = readdir(d)) {
            const std::string base = std::string("/sys/class/net/") + e->d_name;
            std::ifstream type(base + "/type"), address(base + "/address");
            int t = 0;
            std::string mac;
            if (!(type >> t) || t != 1 || !(address >> mac))
                continue;
            std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::toupper(c); });
            expected.push_back(mac);
        }
        closedir(d);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(mirn::get_nifs_hw(), expected);
}

} // namespace
