#pragma once
// qel_jox::connection_def: one configured relay server connection of the
// service, with everything stored for it: the server address, whether it is
// enabled, the granted remote clients and their per-client options, the
// connect options, the settings the server pushed and the user's password.
//
// Storage (the record's store unless said otherwise):
// - grid settings "Grid\<name>\<setting>" (mirn::connection_def);
// - global options "Qel Ondurix\<name>", always in the system store;
// - client options "Grid\<name>\Qel Ondurix::access::<client>\<name>", the
//   client id without "\" and "/" (the store's key separators), so one
//   client's options never reach into another's subtree;
// - the user's password at get_user_conf() + "\password", in the memory
//   overlay or the keychain; a plain value found on disk is moved into the
//   keychain on the first read.
// Sets, lists and maps are stored packed (the packet encoding of the
// container). A value that does not decode leaves the target as it was.
//
// Guarantees:
// - Password verifiers (the global "password", every client's "chmd5_conn"
//   and "chmd5_one") and a "Qel Ondurix::connect_options" value holding a
//   proxy address, user or password are written readable by their owner
//   alone: whoever reads an MD5 verifier can answer every challenge.
// - is_native_auth_allowed fails closed: any failure inside answers false.
// - The record holds no lock and no open resources; every getter reads the
//   store afresh. Callers that read, change and write the granted set hold
//   the cross-process grant lock. Records are copied by value.
// - Operations defined for system-store records alone (load_jox_clients,
//   save_jox_clients, delete_jox_client_options, get_server_setting,
//   merge_jox_clients) and get_skey without a grid id (or a user-store
//   record without a user name) are internal faults: fatal_stop().
#include <mirn-rpt/relay/connection_def.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel_jox {

using string_map = std::map<std::string, std::string>;
using string_set = std::set<std::string>;

// Logs "Dropping dead" under "*** DROP DEAD ***", waits 100 ms and ends the
// process with a failure exit status.
[[noreturn]] void fatal_stop();

class connection_def : public mirn::connection_def {
public:
    explicit connection_def(xstd::StorageLocation location);
    connection_def(const std::string &grid_id, const std::string &grid_conf, const std::string &cp_protocol,
                   xstd::StorageLocation location);
    connection_def(const connection_def &other);
    connection_def &operator=(const connection_def &other) = default;
    ~connection_def() override;

    // "Qel Ondurix::address"
    std::string get_server() const;
    // False only when "Qel Ondurix::enabled" is "false".
    bool get_enabled() const;
    // grid id + "_" + grid name + "_" (+ "_u_" + user name in the user store).
    std::string get_skey() const;

    static std::string client_option(const std::string &client, const std::string &name);
    std::string get_jox_client_option(const std::string &client, const std::string &name) const;
    void set_jox_client_option(const std::string &client, const std::string &name, const std::string &value);
    // The client's own value when it has one, else the global option.
    std::string get_jox_client_option_tree(const std::string &client, const std::string &name) const;
    // Adds the packed set's elements to `out`; a set holding "" adds nothing.
    void get_jox_client_set(const std::string &client, const std::string &name, string_set &out) const;
    bool is_native_auth_allowed(const std::string &client) const;

    void load_jox_clients(string_set &out) const;
    void save_jox_clients(const string_set &clients, bool keep_options);
    void delete_jox_client_options(const std::string &client);

    void get_grid_setting_set(const std::string &name, string_set &out) const;
    void set_grid_setting_set(const std::string &name, const string_set &value);
    void get_grid_setting_map(const std::string &name, string_map &out) const;
    void set_grid_setting_map(const std::string &name, const string_map &value);
    std::string get_server_setting(const std::string &key) const;

    std::string get_user_password() const;
    void set_user_password(const std::string &password, xstd::StorageType type);

    // The server knows this record's grid under `other`'s name: moves this
    // record there. True when the caller must restart the connection.
    bool merge_def(connection_def &other);
    void merge_jox_clients(const connection_def &other);

    // 1 for a one-off record that is never stored, merged or registered.
    int32_t temporary = 0;

    // Added to every connection attempt's connect options.
    static string_map g_default_connect_options;

private:
    void system_only() const;
    std::string password_key() const;
};

// Whether every enabled, registered system-store grid has srv_settings[key]
// equal to `value` (a grid without the key answers `fallback`); true when
// no grid answers.
bool is_server_settings_all(const std::string &key, const std::string &value, bool fallback);
// Whether some enabled system-store grid with a grid id has
// srv_settings[key] equal to `value` (a missing key reads as "").
bool is_server_settings(const std::string &key, const std::string &value);

} // namespace qel_jox
