#pragma once
// Numeric IPv4/IPv6 address texts and raw forms (4 or 16 bytes, network
// order): parsing without any name look-up, canonical formatting, the
// IPv4-mapped form (::ffff:a.b.c.d), masks, networks, ranges and the
// loopback / link-local / private classes.
//
// Every operation is a static member; none keeps state. Texts that are not
// addresses throw mirn::exception; the is_ tests never throw.
#include "exception.h"

#include <cstdint>
#include <string>

namespace mirn {

// The resolver's failure as the library reports it:
// "getaddrinfo error: <code> '<gai_strerror text>'".
exception getaddrinfo_exception(int code);

struct ip_address {
    enum network_type : int32_t {
        network_localhost = 0,
        network_linklocal = 1,
        network_private = 2,
        network_intranet = 3, // any of the three
    };

    // Start-up hook; nothing to prepare.
    static void init();

    static void ipv4_to_raw(unsigned char out[4], const std::string &text);
    static void ipv6_to_raw(unsigned char out[16], const std::string &text);
    static std::string ipv4_from_raw(const unsigned char raw[4]);
    static std::string ipv6_from_raw(const unsigned char raw[16]);
    // The IPv4 address inside an IPv4-mapped one; throws
    // "ipv4_from_ipv6_raw" for any other address.
    static void ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16]);
    // The same as a test: false, nothing written, when not mapped.
    static bool if_ipv4_from_ipv6_raw(unsigned char out[4], const unsigned char in[16]);
    // Keeps the first `bits` bits; a count at or above the width changes
    // nothing, 0 or less clears all.
    static void ipv4_apply_bits_raw(unsigned char address[4], int bits);
    static void ipv6_apply_bits_raw(unsigned char address[16], int bits);
    static void ipv4_apply_mask_raw(unsigned char address[4], const unsigned char mask[4]);
    static bool match_ipv4_net_raw(const unsigned char address[4], const unsigned char network[4],
                                   const unsigned char mask[4]);

    static bool is_ipv4(const std::string &text);
    static bool is_ipv6(const std::string &text);
    static bool is_ip(const std::string &text);
    // The canonical text; with map_ipv4 an IPv4-mapped address is written as
    // plain IPv4. Not trimmed.
    static std::string cleanup(const std::string &text, bool map_ipv4);
    // With map_ipv4 an IPv4 address equals its IPv4-mapped form; otherwise
    // different families are never equal.
    static bool is_equal(const std::string &a, const std::string &b, bool map_ipv4);
    // Whether the first `bits` bits of address and network agree.
    static bool match_net(const std::string &address, const std::string &network, int bits, bool map_ipv4);
    // first <= address <= last, bytes compared as unsigned from the first.
    static bool in_range(const std::string &address, const std::string &first, const std::string &last,
                         bool map_ipv4);
    static bool is_network(const std::string &address, network_type type);
};

} // namespace mirn
