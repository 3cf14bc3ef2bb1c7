#pragma once
// Host-and-port texts, IPv4 name resolution, the computer's interface
// addresses, and byte counts for people. All operations are reentrant and
// keep no state.
#include <cstdint>
#include <string>
#include <vector>

// A destination: an IPv4 address in host byte order and a port.
struct tIProcessId {
    uint32_t ip = 0;
    uint16_t port = 0;
};

// Resolves a host (name or number, IPv4) with the system resolver: 0 and the
// first address in host byte order, or -1 with the output left alone.
int getAddrFromName(const char *host, unsigned *out);

// Start-up hook; nothing to prepare.
void init_socket();

namespace mirn {

// A host text and a port. IPv6 hosts travel in brackets when a port follows.
struct hostport {
    std::string host;
    int port = 0;

    // "[v6]:port", "v6", "host:port" or "host"; the port after the colon is
    // read as leading decimal digits (none: the default stays). Address
    // hosts come back normalised (IPv4-mapped ones as IPv4), names as
    // written.
    static hostport parse(const std::string &text, int default_port);
    // "host:port", "[v6]:port", or the bare host when the port is 0.
    static std::string make(const std::string &host, int port);
};

// As getAddrFromName; an empty text or a failure throws "Unknown host <host>".
unsigned get_iaddr(const std::string &host);
// "host" (default port) or "host:port" (the text after the first ":", read
// leniently: no number gives 0), resolved with get_iaddr.
tIProcessId get_hostport(const std::string &text, unsigned short default_port);

// The IPv4 addresses of the network interfaces in the system's order,
// optionally without 127.x.x.x; empty when the list cannot be read.
std::vector<std::string> get_nifs(bool skip_loopback);
// One IPv4 interface address: the interface's name and its address in host
// order.
struct ipv4_interface {
    std::string name;
    uint32_t address;
};
// The IPv4 addresses of the interfaces (getifaddrs order), loopback
// included; empty when the list cannot be read.
std::vector<ipv4_interface> list_ipv4_interfaces();
// The Ethernet hardware addresses as "AA:BB:CC:DD:EE:FF", sorted, each once.
std::vector<std::string> get_nifs_hw();

// The value with one truncated decimal and a prefix ("", K, M, G, T) of
// powers of base: nice_unit(1536, "B", 1024) is "1.5 KB".
std::string nice_unit(unsigned long long value, const std::string &unit, unsigned long long base);
// nice_unit with base 1024 and "B", or "B/s" for a rate.
std::string nice_bytes(unsigned long long bytes, bool rate);

// Start-up hook; nothing to prepare.
void init_util_sock();

} // namespace mirn
