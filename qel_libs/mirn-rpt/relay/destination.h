#pragma once
// Relay destination texts: the load-balancer prefix of a host text, the
// destination pair, retargeting from a relay's "Server" field and by the DNS
// load-balancer rule, star expansion with the saved public address, the
// saved public address itself, the "additional" destination records and the
// HTTP tunnel's content-type test.
//
// Pure functions on any thread, except the saved public address, which lives
// in the user configuration store ("AutoTransport/Last public IP/" + the
// boosted original) and is serialised by the store. Numbers in the texts
// are read range-checked: a number that does not fit is no number.
#include <mirn-rpt/data/http.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mirn {

// A host text and its load-balancer number.
using destination = std::pair<std::string, int32_t>;
inline constexpr int32_t lb_none = 2147483647;

// "-<n>-.host": takes the number off the front of the host text.
bool extract_lb_server(int &number, std::string &host);
// Replaces any prefixes by the one for number.
void set_lb_server(int number, std::string &host);
// The host with the prefix of its number (none for lb_none).
std::string lb_string(destination target);

// "<number>:<text>/<rest>": reads the leading record off and leaves the rest.
bool parse_additional(int64_t &number, std::string &text, std::string &record);
void save_additional(const std::string &original, std::string &additional);
// The destinations of a list separated by newlines, ";", "," or blanks.
std::vector<std::string> get_additional(const std::string &text);

struct set_target_opts {
    // A relay address that replaces the host text when it is an IP address.
    const std::string *server = nullptr;
};
struct set_target_serverfield_opts {
    set_target_opts target;
    // Take the fourth word of the "Server" field instead of the third.
    bool alternate = false;
};

// True when the pair changed.
bool set_target(destination &target, const std::string &original, const std::string &host,
                const set_target_opts *opts);
bool set_target(destination &target, const std::string &original, const xstd::http &message,
                const set_target_serverfield_opts *opts);
bool set_target_serverfield(destination &target, const std::string &original, const std::string &serverfield,
                            const set_target_serverfield_opts *opts);
std::string get_server_from_serverfield(const std::string &serverfield, bool alternate);
std::string get_server_from_serverfield(const xstd::http &message, bool alternate);

// Every "*" becomes "myip" and the saved IPv4 address as letters, "myiz" and
// the saved IPv6 address, or random letters alone, as the saved address of
// `original` allows; random letters come from `random` (mirn::rand when
// null).
std::string expand_star(const std::string &templ, const std::string &original, uint32_t (*random)() = nullptr);
// The part of an original that names the relay group: the text after the
// first "*", from its first "." on.
std::string boost_transport_tgt(const std::string &text);
// The public address saved for the original; empty when none, and for an
// original whose group part is empty (nothing is stored for it).
std::string my_saved_ip(const std::string &original);
// Saves an IP address for the original; anything that is not an address,
// or an original with an empty group part, is not saved (logged).
void save_my_ip(const std::string &original, const std::string &address);

bool is_http_tunnel(const std::string &content_type);
bool is_http_tunnel(const xstd::http &message);

} // namespace mirn
