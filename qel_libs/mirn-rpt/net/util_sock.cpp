/*
 * Resolves host names to IPv4 addresses, splits and joins host and port text, lists the machine's
 * network interfaces and formats quantities with unit prefixes. The functions keep no state
 * between calls, and the two init functions are empty, so no call order is needed. Numeric IPv4
 * addresses are handed out in host byte order. A failed name lookup becomes an exception in
 * get_iaddr, while the interface listings answer a failed system query with an empty list.
 */
#include "util_sock.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/strings.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

int getAddrFromName(const char *host, unsigned *out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *result = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
        return -1;
    int rc = -1;
    for (addrinfo *a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            *out = ntohl(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
            rc = 0;
            break;
        }
    }
    freeaddrinfo(result);
    return rc;
}

void init_socket() {}

namespace mirn {

namespace {

// Leading decimal digits of text from pos; false (port untouched) when none.
bool read_port(const std::string &text, size_t pos, int &port)
{
    unsigned long long value = 0;
    size_t i = pos;
    // Once the value reaches 32 bits, further digits are skipped over but not added, so a long run
    // of digits cannot wrap the 64-bit accumulator.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < 0xFFFFFFFFull)
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (i == pos)
        return false;
    port = static_cast<int>(static_cast<unsigned>(value > 0xFFFFFFFFull ? 0xFFFFFFFFull : value));
    return true;
}

} // namespace

// Accepts a bare host, host:port, a bare IPv6 address and [IPv6]:port. The default port stays when
// no digits follow the colon. With "[::1]:80" the brackets give host "::1" and the colon after
// them gives port 80.
hostport hostport::parse(const std::string &text, int default_port)
{
    hostport r{text, default_port};
    const size_t open = text.find('[');
    const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open + 1);
    if (close != std::string::npos) {
        const size_t colon = text.find(':', close + 1);
        if (colon != std::string::npos)
            read_port(text, colon + 1, r.port);
        r.host = text.substr(open + 1, close - open - 1);
    }
    // This test must come before the colon search below: a bare "::1" would otherwise be cut at
    // its first colon.
    if (ip_address::is_ipv6(r.host)) {
        r.host = ip_address::cleanup(r.host, true);
        return r;
    }
    const size_t colon = r.host.find(':');
    if (colon != std::string::npos) {
        read_port(r.host, colon + 1, r.port);
        r.host.resize(colon);
    }
    if (ip_address::is_ipv4(r.host))
        r.host = ip_address::cleanup(r.host, true);
    return r;
}

// Port 0 means no port: the host is returned alone, and an IPv6 host then gets no brackets.
std::string hostport::make(const std::string &host, int port)
{
    std::string h = host;
    if (ip_address::is_ipv6(h)) {
        h = ip_address::cleanup(h, true);
        // Tested again because the text has changed: brackets go only round a host that is still
        // IPv6 after cleanup.
        if (ip_address::is_ipv6(h) && port != 0)
            return "[" + h + "]:" + std::to_string(port);
    } else if (ip_address::is_ipv4(h)) {
        h = ip_address::cleanup(h, true);
    }
    return port != 0 ? h + ":" + std::to_string(port) : h;
}

unsigned get_iaddr(const std::string &host)
{
    unsigned address = 0;
    if (host.empty() || getAddrFromName(host.c_str(), &address) != 0)
        throw exception("Unknown host " + host);
    return address;
}

// Splits at the first colon and then resolves the host, which may wait for a name lookup. Text
// with nothing before the colon, such as ":80", throws from get_iaddr.
tIProcessId get_hostport(const std::string &text, unsigned short default_port)
{
    tIProcessId r;
    const size_t colon = text.find(':');
    std::string host = text;
    r.port = default_port;
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        r.port = static_cast<uint16_t>(destringify<unsigned>(text.substr(colon + 1)));
    }
    r.ip = get_iaddr(host);
    return r;
}

std::vector<std::string> get_nifs(bool skip_loopback)
{
    std::vector<std::string> out;
    // The socket carries no traffic; it only gives the ioctl a descriptor to work on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return out;
    // Linux lists fixed-size ifreq entries (no variable address lengths).
    alignas(ifreq) char buffer[16384];
    ifconf conf{};
    conf.ifc_len = sizeof buffer;
    conf.ifc_buf = buffer;
    if (::ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        // The kernel has replaced ifc_len with the number of bytes it filled in, so the division
        // gives the number of entries.
        const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < count; ++i) {
            const ifreq &r = conf.ifc_req[i];
            if (r.ifr_addr.sa_family != AF_INET)
                continue;
            const auto *b = reinterpret_cast<const unsigned char *>(
                &reinterpret_cast<const sockaddr_in *>(&r.ifr_addr)->sin_addr);
            if (skip_loopback && b[0] == 127)
                continue;
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            out.push_back(text);
        }
    }
    ::close(fd);
    return out;
}

std::vector<ipv4_interface> list_ipv4_interfaces()
{
    std::vector<ipv4_interface> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // getifaddrs can list an interface without an address, so the pointer is tested before the
        // family is read. An interface with two IPv4 addresses yields two entries, and loopback is
        // kept.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
        out.push_back({a->ifa_name, ntohl(in->sin_addr.s_addr)});
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> get_nifs_hw()
{
    // The set drops hardware addresses shared by several interfaces and makes the result sorted
    // rather than in interface order.
    std::set<std::string> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6)
            continue;
        const unsigned char *m = ll->sll_addr;
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        found.insert(text);
    }
    freeifaddrs(list);
    return {found.begin(), found.end()};
}

// Works in tenths so that one decimal survives integer division; digits beyond it are cut off, not
// rounded. With base 1024, 1536 becomes 15360 tenths, is divided once to 15 and prints as "1.5 K"
// plus the unit.
std::string nice_unit(unsigned long long value, const std::string &unit, unsigned long long base)
{
    static const char *const prefixes[] = {"", "K", "M", "G", "T"};
    // 128 bits: the scaled value of the largest counts does not wrap.
    unsigned __int128 v = static_cast<unsigned __int128>(value) * 10;
    size_t prefix = 0;
    // A base of 0 skips scaling, which avoids dividing by zero. The prefix bound ends the loop at
    // "T", even for a base of 1 that never shrinks the value.
    if (base > 0)
        while (v >= static_cast<unsigned __int128>(base) * 10 && prefix + 1 < std::size(prefixes)) {
            v /= base;
            ++prefix;
        }
    return std::to_string(static_cast<unsigned long long>(v / 10)) + "." +
           std::to_string(static_cast<unsigned>(v % 10)) + " " + prefixes[prefix] + unit;
}

std::string nice_bytes(unsigned long long bytes, bool rate)
{
    return nice_unit(bytes, rate ? "B/s" : "B", 1024);
}

void init_util_sock() {}

} // namespace mirn
