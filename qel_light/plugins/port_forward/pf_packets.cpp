#include "pf_packets.h"

#include <mirn-rpt/core/packet.h>

#include <set>
#include <vector>

namespace plugin_port_forward {

using mirn::netbuf;

namespace {

void push_command(netbuf &b, const char *command) { mirn_packet<std::string>::push(b, std::string(command)); }

} // namespace

netbuf make_use_acks()
{
    netbuf b;
    push_command(b, "use_acks");
    return b;
}

netbuf make_ready(bool listen, bool connect, bool allow_remote_address)
{
    netbuf b;
    mirn_packet<bool>::push(b, listen);
    mirn_packet<bool>::push(b, connect);
    mirn_packet<bool>::push(b, allow_remote_address);
    push_command(b, "ready");
    return b;
}

netbuf make_connect(int32_t port, const std::string &address, uint64_t id)
{
    netbuf b;
    mirn_packet<int32_t>::push(b, port);
    mirn_packet<std::string>::push(b, address);
    mirn_packet<uint64_t>::push(b, id);
    push_command(b, "connect");
    return b;
}

netbuf make_relay(netbuf &data, uint64_t id)
{
    netbuf b;
    b.swap(data);
    mirn_packet<uint64_t>::push(b, id);
    push_command(b, "r");
    return b;
}

netbuf make_ack(uint64_t count, uint64_t id)
{
    netbuf b;
    mirn_packet<uint64_t>::push(b, count);
    mirn_packet<uint64_t>::push(b, id);
    push_command(b, "a");
    return b;
}

netbuf make_close(uint64_t id, const std::string &reason)
{
    netbuf b;
    if (!reason.empty())
        mirn_packet<std::string>::push(b, reason);
    mirn_packet<uint64_t>::push(b, id);
    push_command(b, "close");
    return b;
}

netbuf make_start_rule(const qeljson::element &rule)
{
    netbuf b;
    rule.push(b);
    mirn_packet<std::string>::push(b, std::string("rule"));
    push_command(b, "start");
    return b;
}

pf_packet decode(netbuf &b)
{
    pf_packet p;
    mirn_packet<std::string>::pop(b, p.command);
    const std::string &c = p.command;
    if (c == "r") {
        mirn_packet<uint64_t>::pop(b, p.id);
        p.data.swap(b);
    } else if (c == "a") {
        mirn_packet<uint64_t>::pop(b, p.id);
        mirn_packet<uint64_t>::pop(b, p.count);
    } else if (c == "close") {
        mirn_packet<uint64_t>::pop(b, p.id);
        if (mirn::packet_size(b) > 0)
            mirn_packet<std::string>::pop(b, p.text);
    } else if (c == "connect") {
        mirn_packet<uint64_t>::pop(b, p.id);
        mirn_packet<std::string>::pop(b, p.text);
        mirn_packet<int32_t>::pop(b, p.port);
    } else if (c == "ready") {
        for (bool &f : p.flags)
            mirn_packet<bool>::pop(b, f);
    } else if (c == "start") {
        mirn_packet<std::string>::pop(b, p.text);
        if (p.text == "rule") {
            p.rule.pop(b, false);
        } else if (p.text == "dbg") {
            std::string name;
            int64_t n = 0;
            mirn_packet<std::string>::pop(b, name);
            mirn_packet<int64_t>::pop(b, n);
        }
    } else if (c == "started") {
        std::string what;
        mirn_packet<std::string>::pop(b, what);
        if (what == "dbg") {
            int64_t n = 0;
            bool f = false;
            mirn_packet<int64_t>::pop(b, n);
            mirn_packet<bool>::pop(b, f);
        }
    } else if (c == "my_dbgs") {
        std::set<std::string> names;
        mirn_packet<std::set<std::string>>::pop(b, names);
    } else if (c == "my_ports") {
        std::vector<std::string> ports;
        mirn_packet<std::vector<std::string>>::pop(b, ports);
    }
    return p;
}

} // namespace plugin_port_forward
