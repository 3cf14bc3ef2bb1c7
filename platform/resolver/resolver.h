#pragma once
// The name resolver of the network engine (the macOS resolver's stand-in).
//
// With the system root set and <root>/etc/hosts present, the names listed
// there resolve to their addresses in file order (numeric lines only,
// "address name [alias...]", "#" starts a comment); every other name goes
// to the system's getaddrinfo. A fixture switch makes any lookup that asks
// for AI_ADDRCONFIG fail with EAI_NONAME, as on a host with only loopback.
// Results are always freed with freeaddrinfo.
struct addrinfo;

namespace platform {

int resolver_getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result);

// Fixture switch: while on, AI_ADDRCONFIG lookups fail.
void resolver_fail_addrconfig(bool on);

} // namespace platform
