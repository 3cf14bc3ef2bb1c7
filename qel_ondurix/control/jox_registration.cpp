// The computer's identity and registration: the uid, "register" and its
// reply, grants, "clone", the remote-access switch and the denial of all
// grants.
#include "jox_control_internal.h"
#include "jox_control_rpc.h"
#include "jox_save_event.h"

#include <qel_ondurix/shell/jox_identity.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/unixtime.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace qel_jox {

namespace {

const char tag[] = "control_rpc";
const char uid_key[] = "Qel Ondurix\\uid";
const char timestamp_key[] = "Qel Ondurix\\timestamp";
const char ghost_key[] = "Qel Ondurix\\_ghost_";

std::atomic<bool> g_markers_checked{false};
std::atomic<bool> g_uid_logged{false};

std::string system_value(const std::string &key) { return xstd::get_config_string_ex(xstd::system, key); }
void set_system_value(const std::string &key, const std::string &value)
{
    xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
}

// The store reads an unreadable value as no value; here that must be said,
// with the path, or a folder standing in a value's place goes unseen.
std::string system_value_logged(const std::string &key)
{
    const std::string value = system_value(key);
    if (value.empty()) {
        const std::string why = xstd::config_value_unreadable(xstd::system, key);
        if (!why.empty())
            jox_log(tag, "cannot read %1%", why);
    }
    return value;
}

// A value that cannot reach its file (a full disk, a folder in its place)
// is still held by this process: the store keeps system values in memory
// when their write fails. Logged with the path the store names, so the
// caller goes on with what it set.
void set_system_value_logged(const std::string &key, const std::string &value)
{
    try {
        set_system_value(key, value);
    } catch (const mirn::exception &e) {
        jox_log(tag, "cannot store %1%: %2%", key, e.description());
    }
}

// Any store write of a reply's handling, with the same rule.
template <typename Write>
void store_logged(const std::string &log_tag, const std::string &what, Write &&write)
{
    try {
        write();
    } catch (const mirn::exception &e) {
        jox_log(log_tag, "cannot store %1%: %2%", what, e.description());
    }
}

// What get_quid writes: a digest in hex, random hex, the pid and the time,
// joined by "-". Ids of this shape from other writers (letters, digits and
// "-", of a sane length) are kept; anything else (binary, control bytes,
// blanks, a huge value) would go to every relay as this computer's name.
bool plausible_uid(const std::string &uid)
{
    if (uid.empty() || uid.size() > 128)
        return false;
    for (const char c : uid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

std::vector<std::string> grid_keys()
{
    std::vector<std::string> names;
    xstd::list_config_keys_ex(xstd::system, "Grid", names);
    for (std::string &name : names)
        name = "Grid\\" + name;
    return names;
}

std::string join(const string_set &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

} // namespace

void reset_quid_state()
{
    g_markers_checked = false;
    g_uid_logged = false;
}

std::string get_quid()
{
    std::string uid = system_value_logged(uid_key);
    std::string replaced;
    if (!uid.empty() && !plausible_uid(uid)) {
        replaced.swap(uid);
    } else if (!uid.empty() && !jox_utils::is_guid_form(uid) && !g_uid_logged.load()) {
        // Another writer's id of a sane shape stays this computer's name
        // (a new one would make it a stranger to its servers), but it says
        // so.
        jox_log(tag, "store value \"%1%\" is %2%, not of the computer id's form: using it", uid_key,
                ::log_value(uid));
    }
    if ((!g_markers_checked.load() || uid.empty()) && control_rpc::g_server_mode.load()) {
        g_markers_checked = true;
        if (!system_value(timestamp_key).empty()) {
            jox_log(tag, "updating timestamps");
            set_system_value_logged(timestamp_key, "");
            for (const std::string &grid : grid_keys()) {
                set_system_value_logged(grid + "\\Qel Ondurix::installed", "");
                jox_log(tag, "timestamping %1%", grid);
            }
        }
        if (uid.empty() && !system_value(ghost_key).empty()) {
            jox_log(tag, "ghosting configuration");
            set_system_value_logged(ghost_key, "");
            g_uid_logged = false;
            for (const std::string &grid : grid_keys()) {
                set_system_value_logged(grid + "\\Ondurix::reassign", "true");
                jox_log(tag, "updating %1%", grid);
            }
        }
    }
    if (uid.empty()) {
        jox_log(tag, "creating new quid");
        uid = jox_utils::generate_guid();
        set_system_value_logged(uid_key, uid);
        // It may be any bytes: shown bounded and escaped.
        if (!replaced.empty())
            jox_log(tag, "store value \"%1%\" is %2%, no computer id: using %3%", uid_key, ::log_value(replaced),
                    uid);
    }
    if (!g_uid_logged.exchange(true))
        jox_log(tag, "get_quid %1%", uid);
    return uid;
}

void control_rpc::register_comp(const bool *service)
{
    if (definition.location != xstd::system)
        return;
    jox_log(tag, " registering");
    const std::string uid = get_quid();
    if (uid.empty())
        return;
    const std::string grid = definition.get_grid_conf();
    const bool server = g_server_mode.load();
    const bool reassign = server && system_value(grid + "\\Ondurix::reassign") == "true";
    string_set granted;
    definition.load_jox_clients(granted);

    string_map info;
    jox_utils::get_computer_info(info);
    mirn::netbuf packed;
    mirn_packet<string_set>::push(packed, granted);
    const std::string digest = mirn::get_md5(packed);
    info["access_md5"] = xstd::encode_base64(digest.data(), digest.size()).to_string();
    try {
        std::string custom;
        mirn::get_file(custom, jox_utils::get_path_install("customization.txt"));
        if (!custom.empty())
            info["custom"] = custom;
    } catch (...) {
    }
    if (definition.get_jox_client_option("", "server_upgrades") != "false")
        info["server_upgrades"] = "true";
    for (const char *option : {"wol_addr", "wol_secureon"}) {
        const std::string value = definition.get_jox_client_option("", option);
        if (!value.empty())
            info[option] = value;
    }
    {
        std::lock_guard<mirn::rec_mutex> l(mutex);
        if (!wol_mask.empty())
            info["wol_mask"] = wol_mask;
        if (!wol_group.empty() && flag_send_gw_mac.enabled())
            info["wol_group"] = wol_group;
    }
    info["server_addr"] = definition.get_server();
    const std::string installed = definition.get_grid_setting("Qel Ondurix::installed");
    if (!installed.empty())
        info["installed"] = installed;
    if (server) {
        const std::string ticket = system_value(grid + "\\Ondurix::push_ticket");
        if (!ticket.empty())
            info["push_ticket"] = ticket;
    }
    if (!reassign)
        granted.clear();
    co_register_computer(uid, info, service ? *service : server, granted, reassign);
}

void control_rpc::on_register(mirn::netbuf &rest)
{
    if (definition.location == xstd::user)
        refuse_unasked("register");
    const std::string log_tag = get_log_name("control_rpc:  ok");
    registered = true;
    bool result = true;
    if (g_server_mode.load()) {
        const std::string grid = definition.get_grid_conf();
        set_system_value_logged(grid + "\\Ondurix::push_ticket", "");
        pop_optional(rest, result);
        if (!definition.temporary) {
            const bool reassign = system_value(grid + "\\Ondurix::reassign") == "true";
            std::string protocols;
            {
                std::lock_guard<mirn::rec_mutex> l(mutex);
                protocols = module_protocol;
            }
            string_set new_grants;
            string_map server_settings;
            bool store = reassign;
            int p4 = 0, p6 = 0;
            try {
                if (reassign || mirn::supports_protocol(protocols, "23"))
                    mirn_packet<string_set>::pop(rest, new_grants);
                mirn_packet<string_map>::pop(rest, server_settings);
                mirn_packet<bool>::pop(rest, store);
                mirn_packet<int>::pop(rest, p4);
                mirn_packet<int>::pop(rest, p6);
            } catch (const mirn::exception &) {
            }
            if (!reassign) {
                if (!new_grants.empty())
                    jox_log(log_tag, "ignoring new connections (count = %1%)", new_grants.size());
                if (store)
                    jox_log(log_tag, "we received store ghost, but didnt send ghost request!!");
            } else {
                save_event event("clone", definition, true);
                event.fields["status"] = "ok";
                jox_log(log_tag, "got ghosted connections");
                string_set old;
                definition.load_jox_clients(old);
                jox_log(log_tag, "old: %1%", join(old));
                jox_log(log_tag, "new: %1%", join(new_grants));
                event.fields["access_old"] = join(old);
                event.fields["access_new"] = join(new_grants);
                set_system_value_logged(grid + "\\Ondurix::reassign", "");
                if (old.empty()) {
                    jox_log(log_tag, "clearing grant list");
                    new_grants.clear();
                }
                if (store) {
                    store_logged(log_tag, "the granted clients",
                                 [&] { definition.save_jox_clients(new_grants, true); });
                    jox_log(log_tag, "using new connections");
                } else {
                    jox_log(log_tag, "not using ghosted connections");
                }
                result = false;
            }
            store_logged(log_tag, grid + "\\Qel Ondurix::srv_settings",
                         [&] { definition.set_grid_setting_map("Qel Ondurix::srv_settings", server_settings); });
            bool ended_early = false;
            if (mirn::supports_protocol(protocols, "24")) {
                jox_log(log_tag, "on_demand was ipv4:%1%, ipv6:%2%", p4, p6);
                const bool had_ports = p4 != 0 || p6 != 0;
                bool mode_on = false;
                auto use = server_settings.find("use_on_demand");
                if (use != server_settings.end() && use->second == "1" &&
                    system_value("Qel Ondurix\\use_on_demand") != "false") {
                    jox_log(log_tag, "starting on demand backend");
                    try {
                        mirn::refc_obj<on_demand_rpc> listener = on_demand;
                        if (listener.get()->check(p4, p6)) {
                            jox_log(log_tag, "starting check");
                            mirn::netbuf arguments;
                            mirn_packet<int>::push(arguments, p6);
                            mirn_packet<int>::push(arguments, p4);
                            co_on_demand("check", arguments);
                        } else {
                            if (result)
                                listener->hold(5).reset();
                            release_on_demand();
                            jox_log(log_tag, "already enabled");
                        }
                        mode_on = true;
                        ended_early = true;
                    } catch (const mirn::exception &e) {
                        jox_log(log_tag, "cannot enable on_demand: %1%", e.description());
                    }
                }
                if (!mode_on && had_ports)
                    co_on_demand("disable", mirn::netbuf());
            }
            if (!ended_early) {
                release_on_demand();
                deliver([](control_rpc_notification &n) { n.on_demand_reset(); });
            }
        }
    }
    deliver([&](control_rpc_notification &n) { n.registered(result); });
}

void control_rpc::co_grant_computer(const std::string &client, const string_map &options)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            grant_lock.inc();
            break;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    jox::control_rpc::co_grant_computer(client, options);
}

void control_rpc::on_grant(mirn::netbuf &rest)
{
    const std::string log_tag = get_log_name("control_rpc:  ok");
    if (grant_lock.users() < 1) {
        jox_log(log_tag, "out of order grant ok !!");
        return;
    }
    if (definition.location == xstd::user)
        refuse_unasked("grant");
    std::string id;
    mirn_packet<std::string>::pop(rest, id);
    string_set clients;
    definition.load_jox_clients(clients);
    clients.insert(id);
    definition.save_jox_clients(clients, false);
    grant_lock.dec();
    jox_log(log_tag, "added new connection token %1%", id);
    if (system_value("Qel Ondurix\\password").size() <= 7)
        deliver([](control_rpc_notification &n) { n.handle_error_code("set_jox_password", {""}); });
    deliver([&](control_rpc_notification &n) { n.clear_admin_tasks(true, id); });
}

void control_rpc::on_clone()
{
    const std::string log_tag = get_log_name("control_rpc:  ok");
    jox_log(log_tag, "warning: received clone command!");
    if (definition.location != xstd::system || !g_server_mode.load())
        return;
    string_set granted;
    definition.load_jox_clients(granted);
    if (granted.empty())
        return;
    jox_log(log_tag, "warning: finishing clone command!");
    jox_log(log_tag, "old uid: %1%", system_value(uid_key));
    jox_log(log_tag, "old access: %1%", join(granted));
    {
        save_event event("clone_begin", definition, true);
        event.fields["status"] = "ok";
    }
    set_system_value(uid_key, "");
    set_system_value(ghost_key, "true");
    get_quid();
    g_exits().terminate();
}

void control_rpc::write_jox_enabled(bool enabled)
{
    jox_log(tag, "writing enabled %1%", enabled);
    set_system_value("Qel Ondurix\\changed", std::to_string(int64_t(::time(nullptr))));
    set_system_value("Qel Ondurix\\enabled", enabled ? "true" : "false");
}

void control_rpc::deny_all(const string_set &grids)
{
    jox_utils::file_locker lock(jox_utils::grant_lock_name());
    try {
        lock.inc();
    } catch (...) {
        return;
    }
    try {
        for (const std::string &name : grids) {
            connection_def def(xstd::system);
            def.grid_conf = name;
            def.temporary = 0;
            string_set granted;
            def.load_jox_clients(granted);
            if (!granted.empty()) {
                jox_log("deny_all", "denying connections on grid conf %1%", name);
                def.save_jox_clients(string_set(), false);
            }
        }
    } catch (...) {
    }
    lock.dec();
}

} // namespace qel_jox
