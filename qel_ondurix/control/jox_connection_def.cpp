#include "jox_connection_def.h"

#include <mirn-rpt/app/secure_value.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/connect_option_shown.h>
#include <osx/osx_utils.h>
#include <qel_ondurix/shell/jox_flags.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qel_jox {

namespace {

const char access_prefix[] = "Qel Ondurix::access::";
const char connect_options_name[] = "Qel Ondurix::connect_options";

std::string global_key(const std::string &name) { return "Qel Ondurix\\" + name; }

// Client options that hold MD5 password verifiers.
bool is_verifier(const std::string &name)
{
    return name == "password" || name == "chmd5_conn" || name == "chmd5_one";
}

template <class C>
std::string pack(const C &value)
{
    std::string out;
    mirn_packet<C>::push(out, value);
    return out;
}

// Replaces `out` only when the whole value decodes.
template <class C>
void unpack(const std::string &text, C &out)
{
    if (text.empty())
        return;
    try {
        std::string work = text;
        C decoded;
        mirn_packet<C>::pop(work, decoded);
        out = std::move(decoded);
    } catch (...) {
    }
}

} // namespace

void fatal_stop()
{
    mirn::errlog("*** DROP DEAD ***").log(0, "Dropping dead");
    mirn::errlog::wait_for_flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(EXIT_FAILURE);
}

string_map connection_def::g_default_connect_options;

connection_def::connection_def(xstd::StorageLocation location_) : mirn::connection_def(location_) {}

connection_def::connection_def(const std::string &grid_id, const std::string &grid_conf_,
                               const std::string &cp_protocol, xstd::StorageLocation location_)
    : mirn::connection_def(grid_id, grid_conf_, cp_protocol, location_)
{
}

connection_def::connection_def(const connection_def &other) = default;

connection_def::~connection_def() = default;

void connection_def::system_only() const
{
    if (location != xstd::system)
        fatal_stop();
}

std::string connection_def::get_server() const { return get_grid_setting("Qel Ondurix::address"); }

bool connection_def::get_enabled() const { return get_grid_setting("Qel Ondurix::enabled") != "false"; }

std::string connection_def::get_skey() const
{
    const std::string id = get_grid_id();
    if (id.empty())
        fatal_stop();
    std::string key = id + "_" + grid_conf + "_";
    if (location == xstd::user) {
        if (user_conf.empty())
            fatal_stop();
        key += "_u_" + user_conf;
    }
    return key;
}

std::string connection_def::client_option(const std::string &client, const std::string &name)
{
    std::string key = access_prefix;
    for (char c : client)
        if (c != '\\' && c != '/')
            key += c;
    if (!name.empty())
        key += "\\" + name;
    return key;
}

std::string connection_def::get_jox_client_option(const std::string &client, const std::string &name) const
{
    if (!client.empty())
        return get_grid_setting(client_option(client, name));
    if (location == xstd::user)
        return std::string();
    return xstd::get_config_string_ex(xstd::system, global_key(name));
}

void connection_def::set_jox_client_option(const std::string &client, const std::string &name,
                                           const std::string &value)
{
    const bool secret = is_verifier(name);
    std::string key;
    xstd::StorageLocation where = location;
    if (client.empty() && location == xstd::system)
        key = global_key(name);
    else
        key = get_grid_conf() + "\\" + client_option(client, name);
    if (secret)
        xstd::set_config_secret_ex(where, key, value);
    else
        xstd::set_config_string_ex(where, key, value, xstd::file);
}

std::string connection_def::get_jox_client_option_tree(const std::string &client, const std::string &name) const
{
    if (!client.empty()) {
        std::string own = get_grid_setting(client_option(client, name));
        if (!own.empty())
            return own;
    }
    return xstd::get_config_string_ex(xstd::system, global_key(name));
}

void connection_def::get_jox_client_set(const std::string &client, const std::string &name, string_set &out) const
{
    string_set stored;
    unpack(get_jox_client_option(client, name), stored);
    if (stored.count(std::string()))
        return;
    out.insert(stored.begin(), stored.end());
}

bool connection_def::is_native_auth_allowed(const std::string &client) const
{
    try {
        bool allowed = true;
        if (flag_native_authentication_server.enabled())
            allowed = get_server_setting("allow_native_only") == "1";
        const bool wanted = get_jox_client_option_tree(client, "native_only") == "true";
        if (flag_disable_lock_and_native_old.enabled() && !osx::is_os_version_or_later(10, 10))
            return false;
        return allowed && wanted;
    } catch (...) {
        return false;
    }
}

void connection_def::load_jox_clients(string_set &out) const
{
    system_only();
    try {
        get_grid_setting_set("Qel Ondurix::access", out);
    } catch (...) {
    }
}

void connection_def::save_jox_clients(const string_set &clients, bool keep_options)
{
    system_only();
    string_set previous;
    if (!keep_options)
        load_jox_clients(previous);
    set_grid_setting_set("Qel Ondurix::access", clients);
    for (const std::string &client : previous)
        if (!clients.count(client))
            delete_jox_client_options(client);
}

void connection_def::delete_jox_client_options(const std::string &client)
{
    system_only();
    xstd::delete_config_storage(xstd::system, get_grid_conf() + "\\" + client_option(client, ""));
}

void connection_def::get_grid_setting_set(const std::string &name, string_set &out) const
{
    unpack(get_grid_setting(name), out);
}

void connection_def::set_grid_setting_set(const std::string &name, const string_set &value)
{
    set_grid_setting(name, pack(value));
}

void connection_def::get_grid_setting_map(const std::string &name, string_map &out) const
{
    unpack(get_grid_setting(name), out);
}

void connection_def::set_grid_setting_map(const std::string &name, const string_map &value)
{
    bool secret = false;
    if (name == connect_options_name)
        for (const auto &[key, ignored] : value)
            secret = secret || mirn::is_protected_connect_option(key);
    if (secret)
        xstd::set_config_secret_ex(location, get_grid_conf() + "\\" + name, pack(value));
    else
        set_grid_setting(name, pack(value));
}

std::string connection_def::get_server_setting(const std::string &key) const
{
    system_only();
    string_map settings;
    get_grid_setting_map("Qel Ondurix::srv_settings", settings);
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

std::string connection_def::password_key() const { return get_user_conf() + "\\password"; }

std::string connection_def::get_user_password() const
{
    const std::string key = password_key();
    xstd::StorageType type = xstd::file;
    const std::string plain = xstd::get_config_string_ex(location, key, &type);
    if (type == xstd::memory)
        return plain;
    std::string secure = xstd::get_secure_value(location, key);
    if (plain.empty())
        return secure;
    // The plain copy goes only once the keychain holds a password: a
    // keychain that refuses the move must not lose it.
    if (secure.empty()) {
        if (!xstd::set_secure_value(location, key, plain))
            return plain;
        secure = plain;
    }
    xstd::set_config_string_ex(location, key, std::string(), xstd::file);
    return secure;
}

void connection_def::set_user_password(const std::string &password, xstd::StorageType type)
{
    const std::string key = password_key();
    if (type == xstd::memory) {
        xstd::set_config_string_ex(location, key, password, xstd::memory);
        return;
    }
    if (!xstd::get_config_string_ex(location, key).empty())
        xstd::set_config_string_ex(location, key, std::string(), xstd::file);
    xstd::set_secure_value(location, key, password);
}

bool connection_def::merge_def(connection_def &other)
{
    if (grid_conf == other.grid_conf)
        return false;
    if (!get_enabled() || !other.get_enabled() || location != other.location)
        return false;
    if (get_grid_id() != other.get_grid_id())
        return false;
    if (location == xstd::user && user_conf != other.user_conf)
        return false;
    const mirn::fmt_dbg log("control_rpc");
    log.fmt_verbose("merge_def %1% check %2%=%3%", int(location), grid_conf, other.grid_conf);
    if (location == xstd::user) {
        if (other.get_user() != get_user() || other.get_user_password() != get_user_password())
            return true;
    } else {
        merge_jox_clients(other);
    }
    log.fmt_verbose("saving");
    const std::string from = location == xstd::user ? get_user_conf() : get_grid_conf();
    const std::string to = location == xstd::user ? other.get_user_conf() : other.get_grid_conf();
    xstd::delete_config_storage(location, to);
    return xstd::rename_config_storage(location, from, to);
}

void connection_def::merge_jox_clients(const connection_def &other)
{
    system_only();
    other.system_only();
    // Reading a packed set replaces its target: read each apart.
    string_set clients;
    other.load_jox_clients(clients);
    string_set own;
    load_jox_clients(own);
    clients.insert(own.begin(), own.end());
    save_jox_clients(clients, false);

    string_map options;
    other.get_grid_setting_map(connect_options_name, options);
    string_map mine;
    get_grid_setting_map(connect_options_name, mine);
    for (const auto &[key, value] : mine)
        options[key] = value;
    set_grid_setting_map(connect_options_name, options);

    std::vector<std::string> keys;
    xstd::list_config_keys_ex(xstd::system, other.get_grid_conf(), keys);
    for (const std::string &key : keys) {
        if (key.compare(0, sizeof access_prefix - 1, access_prefix) != 0)
            continue;
        string_map values;
        xstd::list_config_values_ex(xstd::system, other.get_grid_conf() + "\\" + key, values);
        for (const auto &[name, value] : values) {
            const std::string target = get_grid_conf() + "\\" + key + "\\" + name;
            if (is_verifier(name))
                xstd::set_config_secret_ex(xstd::system, target, value);
            else
                xstd::set_config_string_ex(xstd::system, target, value, xstd::file);
        }
    }
}

bool is_server_settings_all(const std::string &key, const std::string &value, bool fallback)
{
    std::vector<std::string> grids;
    xstd::list_config_keys_ex(xstd::system, "Grid", grids);
    for (const std::string &grid : grids) {
        connection_def def(xstd::system);
        def.grid_conf = grid;
        if (def.get_grid_id().empty() || !def.get_enabled())
            continue;
        string_map settings;
        def.get_grid_setting_map("Qel Ondurix::srv_settings", settings);
        auto it = settings.find(key);
        const bool answer = it == settings.end() ? fallback : it->second == value;
        if (!answer)
            return false;
    }
    return true;
}

} // namespace qel_jox
