#include "plugin_negotiation_msg.h"

#include <mirn-rpt/core/packet.h>

namespace qel_light::negotiation {

const char *const prefix = "module_plugin_";

namespace {

// The count comes last; every record before it is read from the end.
template <class Record, class Pop>
std::set<Record> decode_set(std::string p, Pop pop_one)
{
    std::set<Record> out;
    try {
        const uint64_t count = mirn::packet_pop_unsigned(p, int(sizeof(unsigned long)));
        for (uint64_t i = 0; i < count; ++i) {
            Record r;
            pop_one(p, r);
            out.insert(std::move(r));
        }
    } catch (...) {
    }
    return out;
}

} // namespace

std::string message(const std::string &kind, const std::string &payload)
{
    return std::string(prefix) + kind + " " + payload;
}

std::string encode_req(const std::set<plugin_req_struct> &records)
{
    std::string p;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        mirn_packet<std::string>::push(p, it->name);
        mirn::packet_push_signed(p, it->version);
    }
    mirn::packet_push_unsigned(p, records.size());
    return p;
}

std::string encode_accept(const std::set<plugin_accept_struct> &records)
{
    std::string p;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        mirn_packet<std::string>::push(p, it->name);
        mirn::packet_push_signed(p, it->remote_version);
        mirn::packet_push_bool(p, it->ok);
    }
    mirn::packet_push_unsigned(p, records.size());
    return p;
}

std::string encode_channels(const channel_map &channels)
{
    std::string p;
    mirn_packet<channel_map>::push(p, channels);
    return p;
}

std::string encode_names(const std::set<std::string> &names)
{
    std::string p;
    mirn_packet<std::set<std::string>>::push(p, names);
    return p;
}

std::set<plugin_req_struct> decode_req(const std::string &payload)
{
    return decode_set<plugin_req_struct>(payload, [](std::string &p, plugin_req_struct &r) {
        r.version = int32_t(mirn::packet_pop_signed(p, 4));
        mirn_packet<std::string>::pop(p, r.name);
    });
}

std::set<plugin_accept_struct> decode_accept(const std::string &payload)
{
    return decode_set<plugin_accept_struct>(payload, [](std::string &p, plugin_accept_struct &r) {
        r.ok = mirn::packet_pop_bool(p);
        r.remote_version = int32_t(mirn::packet_pop_signed(p, 4));
        mirn_packet<std::string>::pop(p, r.name);
    });
}

channel_map decode_channels(const std::string &payload)
{
    channel_map out;
    std::string p = payload;
    try {
        const uint64_t count = mirn::packet_pop_unsigned(p, int(sizeof(unsigned long)));
        for (uint64_t i = 0; i < count; ++i) {
            const int32_t channel = int32_t(mirn::packet_pop_signed(p, 4));
            std::string name;
            mirn_packet<std::string>::pop(p, name);
            out.emplace(std::move(name), channel);
        }
    } catch (...) {
    }
    return out;
}

std::set<std::string> decode_names(const std::string &payload)
{
    return decode_set<std::string>(payload, [](std::string &p, std::string &n) { mirn_packet<std::string>::pop(p, n); });
}

} // namespace qel_light::negotiation
