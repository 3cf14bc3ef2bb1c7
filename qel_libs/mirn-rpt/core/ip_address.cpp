#include "ip_address.h"

#include "exception.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace mirn {

namespace {

// The system resolver in numeric mode: no name is ever looked up.
void parse_numeric(int family, const std::string &text, void *out)
{
    // The resolver turns an IPv4-mapped IPv6 text into IPv4; a text of the
    // other family is refused the same way as any other non-address.
    const bool has_colon = text.find(':') != std::string::npos;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *result = nullptr;
    int rc = (family == AF_INET && has_colon) ? EAI_NONAME : getaddrinfo(text.c_str(), nullptr, &hints, &result);
    if (rc == 0 && (!result || result->ai_family != family))
        rc = EAI_NONAME;
    if (rc != 0) {
        if (result)
            freeaddrinfo(result);
        throw getaddrinfo_exception(rc);
    }
    if (family == AF_INET)
        std::memcpy(out, &reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr, 4);
    else
        std::memcpy(out, &reinterpret_cast<sockaddr_in6 *>(result->ai_addr)->sin6_addr, 16);
    freeaddrinfo(result);
}

const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const unsigned char raw[16])
{
    return std::memcmp(raw, mapped_prefix, 12) == 0;
}

// A parsed address text: 16 bytes when IPv6 (or mapped), else 4.
struct parsed {
    unsigned char bytes[16];
    size_t size;

    explicit parsed(const std::string &text)
    {
        try {
            ip_address::ipv6_to_raw(bytes, text);
            size = 16;
        } catch (const exception &) {
            ip_address::ipv4_to_raw(bytes, text);
            size = 4;
        }
    }
    void map()
    {
        if (size == 4) {
            std::memmove(bytes + 12, bytes, 4);
            std::memcpy(bytes, mapped_prefix, 12);
            size = 16;
        }
    }
};

bool first_bits_equal(const unsigned char *a, const unsigned char *b, size_t size, int bits)
{
    if (bits >= static_cast<int>(size * 8))
        return std::memcmp(a, b, size) == 0;
    if (bits <= 0)
        return true;
    const size_t whole = static_cast<size_t>(bits) / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

void apply_bits(unsigned char *address, size_t size, int bits)
{
    if (bits >= static_cast<int>(size * 8))
        return;
    if (bits < 0)
        bits = 0;
    const size_t whole = static_cast<size_t>(bits) / 8;
    const int rest = bits % 8;
    size_t clear_from = whole;
    if (rest) {
        address[whole] &= static_cast<unsigned char>(0xff << (8 - rest));
        clear_from = whole + 1;
    }
    for (size_t i = clear_from; i < size; ++i)
        address[i] = 0;
}

bool in_v4_net(const unsigned char *v4, unsigned a, unsigned b, unsigned c, unsigned d, int bits)
{
    const unsigned char net[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    return first_bits_equal(v4, net, 4, bits);
}

} // namespace

exception getaddrinfo_exception(int code)
{
    return exception("getaddrinfo error: " + std::to_string(code) + " '" + gai_strerror(code) + "'");
}

void ip_address::init() {}

void ip_address::ipv4_to_raw(unsigned char out[4], const std::string &text)
{
    parse_numeric(AF_INET, text, out);
}

void ip_address::ipv6_to_raw(unsigned char out[16], const std::string &text)
{
    parse_numeric(AF_INET6, text, out);
}

std::string ip_address::ipv4_from_raw(const unsigned char raw[4])
{
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, raw, text, sizeof text))
        throw exception::system_error("address_to_string_raw", "inet_ntop");
    return text;
}

std::string ip_address::ipv6_from_raw(const unsigned char raw[16])
{
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, raw, text, sizeof text))
        throw exception::system_error("address_to_string_raw", "inet_ntop");
    return text;
}

void ip_address::ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16])
{
    if (!if_ipv4_from_ipv6_raw(out, in))
        throw exception::function("ipv4_from_ipv6_raw");
}

bool ip_address::if_ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16])
{
    if (!is_mapped(in))
        return false;
    std::memcpy(out, in + 12, 4);
    return true;
}

void ip_address::ipv4_apply_bits_raw(unsigned char address[4], int bits)
{
    apply_bits(address, 4, bits);
}

void ip_address::ipv6_apply_bits_raw(unsigned char address[16], int bits)
{
    apply_bits(address, 16, bits);
}

void ip_address::ipv4_apply_mask_raw(unsigned char address[4], const unsigned char mask[4])
{
    for (int i = 0; i < 4; ++i)
        address[i] &= mask[i];
}

bool ip_address::match_ipv4_net_raw(const unsigned char address[4], const unsigned char network[4],
                                    const unsigned char mask[4])
{
    for (int i = 0; i < 4; ++i)
        if ((address[i] ^ network[i]) & mask[i])
            return false;
    return true;
}

bool ip_address::is_ipv4(const std::string &text)
{
    try {
        unsigned char raw[4];
        ipv4_to_raw(raw, text);
        return true;
    } catch (...) {
        return false;
    }
}

bool ip_address::is_ipv6(const std::string &text)
{
    try {
        unsigned char raw[16];
        ipv6_to_raw(raw, text);
        return true;
    } catch (...) {
        return false;
    }
}

bool ip_address::is_ip(const std::string &text)
{
    return is_ipv6(text) || is_ipv4(text);
}

std::string ip_address::cleanup(const std::string &text, bool map_ipv4)
{
    unsigned char raw[16];
    if (is_ipv6(text)) {
        ipv6_to_raw(raw, text);
        unsigned char v4[4];
        if (map_ipv4 && if_ipv4_from_ipv6_raw(v4, raw))
            return ipv4_from_raw(v4);
        return ipv6_from_raw(raw);
    }
    ipv4_to_raw(raw, text);
    return ipv4_from_raw(raw);
}

bool ip_address::is_equal(const std::string &a, const std::string &b, bool map_ipv4)
{
    parsed pa(a), pb(b);
    if (pa.size != pb.size) {
        if (!map_ipv4)
            return false;
        pa.map();
        pb.map();
    }
    return std::memcmp(pa.bytes, pb.bytes, pa.size) == 0;
}

bool ip_address::match_net(const std::string &address, const std::string &network, int bits, bool map_ipv4)
{
    parsed pa(address), pn(network);
    if (pa.size != pn.size) {
        if (!map_ipv4)
            return false;
        if (pn.size == 4) {
            pn.map();
            bits += 96;
        }
        pa.map();
    }
    return first_bits_equal(pa.bytes, pn.bytes, pa.size, bits);
}

bool ip_address::in_range(const std::string &address, const std::string &first, const std::string &last,
                          bool map_ipv4)
{
    parsed pa(address), pf(first), pl(last);
    if (map_ipv4) {
        pa.map();
        pf.map();
        pl.map();
    }
    if (pa.size != pf.size || pa.size != pl.size)
        return false;
    return std::memcmp(pf.bytes, pa.bytes, pa.size) <= 0 && std::memcmp(pa.bytes, pl.bytes, pa.size) <= 0;
}

bool ip_address::is_network(const std::string &address, network_type type)
{
    parsed p(address);
    p.map();
    const unsigned char *b = p.bytes;
    auto test = [&](network_type t) {
        if (is_mapped(b)) {
            const unsigned char *v4 = b + 12;
            switch (t) {
            case network_localhost:
                return in_v4_net(v4, 127, 0, 0, 0, 8);
            case network_linklocal:
                return in_v4_net(v4, 169, 254, 0, 0, 16) && !in_v4_net(v4, 169, 254, 0, 0, 24) &&
                       !in_v4_net(v4, 169, 254, 255, 0, 24);
            case network_private:
                return in_v4_net(v4, 10, 0, 0, 0, 8) || in_v4_net(v4, 172, 16, 0, 0, 12) ||
                       in_v4_net(v4, 192, 168, 0, 0, 16);
            default:
                return false;
            }
        }
        switch (t) {
        case network_localhost: {
            static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            return std::memcmp(b, loopback, 16) == 0;
        }
        case network_linklocal:
            return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        case network_private:
            return (b[0] & 0xfe) == 0xfc;
        default:
            return false;
        }
    };
    if (type == network_intranet)
        return test(network_localhost) || test(network_linklocal) || test(network_private);
    if (type < network_localhost || type > network_intranet)
        throw exception::function("is_network");
    return test(type);
}

} // namespace mirn
