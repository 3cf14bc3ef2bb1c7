#pragma once
// The plug-in negotiation messages on the command stream: "module_plugin_"
// + kind + " " + payload, the payload in the packet encoding (read back
// from the end). Each kind's bytes are built and read here only.
//
// Decoding never throws: a bad value ends the decoding, and what was read
// before it is kept. Sets of records hold one record per name; of two
// records with the same name the one nearer the end of the payload wins.
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qel_light {

// Records order by name alone, descending, so that a set written in
// reverse lays its records out in ascending name order.
struct plugin_req_struct {
    std::string name;
    int32_t version = 0;
    bool operator<(const plugin_req_struct &o) const { return o.name < name; }
};

struct plugin_accept_struct {
    std::string name;
    int32_t remote_version = 0;
    bool ok = false;
    bool operator<(const plugin_accept_struct &o) const { return o.name < name; }
};

namespace negotiation {

using channel_map = std::map<std::string, int32_t>;

extern const char *const prefix; // "module_plugin_"

// The whole command: prefix, kind, a space and the payload.
std::string message(const std::string &kind, const std::string &payload);

std::string encode_req(const std::set<plugin_req_struct> &records);
std::string encode_accept(const std::set<plugin_accept_struct> &records);
std::string encode_channels(const channel_map &channels);
std::string encode_names(const std::set<std::string> &names);

std::set<plugin_req_struct> decode_req(const std::string &payload);
std::set<plugin_accept_struct> decode_accept(const std::string &payload);
// "channels", "init_ok" and "down".
channel_map decode_channels(const std::string &payload);
// "check".
std::set<std::string> decode_names(const std::string &payload);

} // namespace negotiation
} // namespace qel_light
