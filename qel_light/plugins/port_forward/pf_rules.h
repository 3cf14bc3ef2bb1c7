#pragma once
// Port forwarding rules: the two schemas that turn a short URL into a full
// rule, the rule hash, the list of default and saved rules, saving a started
// rule, and the local-address test. Pure functions of their arguments, the
// settings they are given, the user configuration store and the plug-in's
// feature flags; any thread. Failures are mirn::exception with the texts
// the callers show.
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/json_element.h>

#include <functional>
#include <string>

namespace plugin_port_forward {

extern flag::item flag_update_simple_connects;
extern flag::item flag_use_transport_acks;
extern flag::item flag_expose_active_tunnels;
extern flag::item flag_fix_tunnel_hash_v2;
extern flag::item flag_fix_tunnel_hash_v3;
extern flag::item flag_schema_username;
extern flag::item flag_ssh_no_wait;
extern flag::item flag_default_ssh_schema;
extern flag::item flag_listen_rule_on_accept;

// The store group saved rules live in.
extern const char *const k_store_group; // "Qel Light\port_forward"

// The registration default of "port_forward.ssh_schema".
extern const char *const k_default_ssh_schema;

// Reads one setting by its full name; empty when unset.
using settings_reader = std::function<std::string(const std::string &key)>;

struct fp_port_addr {
    std::string addr;
    int port = 0;
    // "localhost" or a loopback address (127.0.0.0/8, ::1).
    static bool is_localhost(const std::string &text);
};

// Turns a rule with "url" (or "schema", "addr", "port", "user") into a full
// rule from its template. Throws "url does not match schema parameters",
// "url does not match user parameters", "unsupported schema" or, for a user
// name a started program could read as an option, "invalid user name".
qeljson::element schema(const settings_reader &settings, const qeljson::element &input);

// A user name that may go into a program's arguments: [A-Za-z0-9._-]+, not
// beginning with "-".
bool valid_user_name(const std::string &user);

// The part of a rule that identifies it: only "url" for a URL rule.
qeljson::element hash_form(const qeljson::element &rule);
// 32 lower-case hexadecimal digits.
std::string rule_hash(const qeljson::element &rule);

// The prefix of the saved names of one computer; empty for no identifier.
std::string saved_prefix(const std::string &computer_id);

// Default entries (rdp first) and the computer's saved rules.
qeljson::element list(const std::string &computer_id, const settings_reader &settings, bool with_ssh,
                      bool with_rdp);

// Saves a started rule unless it is a default or no computer is known;
// returns the name it was saved under (empty when not saved).
std::string save_rule(const std::string &computer_id, const qeljson::element &rule);

// "jox_co_id", else "sysinfo.simple.host".
std::string computer_id(const std::function<std::string(const std::string &key)> &state_text);

} // namespace plugin_port_forward
