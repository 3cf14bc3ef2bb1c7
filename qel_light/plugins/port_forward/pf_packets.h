#pragma once
// The packets of the port forwarding channel, built and read in one place.
// A packet is a mirn_packet stack: fields pushed in the order below and the
// command last, so the reader pops the command first.
//
//   "use_acks"                                   (no fields)
//   "ready"    bool listen, bool connect, bool allow_remote_address
//   "connect"  int32 port, text address, u64 id
//   "r"        the data bytes (the rest of the packet), u64 id
//   "a"        u64 count, u64 id
//   "close"    [text reason, only when non-empty], u64 id
//   "start"    packed rule element, text "rule"
//
// decode() never lets a malformed packet through: a field that cannot be
// popped throws mirn::exception, and the caller drops the packet.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <string>

namespace plugin_port_forward {

mirn::netbuf make_use_acks();
mirn::netbuf make_ready(bool listen, bool connect, bool allow_remote_address);
mirn::netbuf make_connect(int32_t port, const std::string &address, uint64_t id);
// Takes the data's bytes.
mirn::netbuf make_relay(mirn::netbuf &data, uint64_t id);
mirn::netbuf make_ack(uint64_t count, uint64_t id);
mirn::netbuf make_close(uint64_t id, const std::string &reason);
mirn::netbuf make_start_rule(const qeljson::element &rule);

struct pf_packet {
    std::string command;
    uint64_t id = 0;
    uint64_t count = 0;        // "a"
    int32_t port = 0;          // "connect"
    std::string text;          // "connect": address; "close": reason; "start": sub-command
    bool flags[3] = {};        // "ready": in popping order
    mirn::netbuf data;         // "r"
    qeljson::element rule;     // "start" "rule"
};

// Reads the packet (consumed). Commands this side does not act on come back
// with only their name.
pf_packet decode(mirn::netbuf &packet);

} // namespace plugin_port_forward
