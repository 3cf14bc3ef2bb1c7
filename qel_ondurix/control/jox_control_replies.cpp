// The server's replies and commands on a control connection.
#include "jox_control_internal.h"
#include "jox_control_rpc.h"
#include "jox_rpc_con_wol.h"

#include <mirn-rpt/app/local_mask.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/net/util_sock.h>

#include <algorithm>
#include <vector>

namespace qel_jox {

flag::item flag_send_gw_mac("2018-04-20 send gw mac on register", true);
flag::item flag_unknown_before_list("2017-08-09 call unknown connections before cli list", true);

namespace {

const char tag[] = "control_rpc";

using map_list = std::vector<string_map>;

template <class T>
T pop(mirn::netbuf &packet)
{
    T value{};
    mirn_packet<T>::pop(packet, value);
    return value;
}

// One of the transport's two ends of the channel, dotted.
std::string channel_end(jox::mux_transport_sink &sink, const char *which)
{
    std::string request, answer;
    mirn_packet<std::string>::push(request, std::string(which));
    sink.ioctl(request, answer);
    unsigned short port = 0;
    unsigned int address = 0;
    mirn_packet<unsigned short>::pop(answer, port);
    mirn_packet<unsigned int>::pop(answer, address);
    return mirn::addr_as_string(address);
}

} // namespace

void control_rpc::refuse_unasked(const std::string &command)
{
    throw mirn::exception("unasked reply \"" + command + "\" on a " +
                          (definition.location == xstd::user ? "user" : "system") + "-store connection");
}

void control_rpc::status_ok(const std::string &command, mirn::netbuf &rest)
{
    if (command == "ping") {
        jox_log(tag, "ping");
        {
            mirn::global_lock l;
            last_activity = g_timers.now();
        }
        deliver([](control_rpc_notification &n) { n.pong(); });
        return;
    }
    const std::string log_tag = get_log_name("control_rpc:  ok");
    jox_log(log_tag, "got %1%", command);
    if (!definition.temporary && !definition.exists()) {
        jox_log(log_tag, "this connection no longer exists");
        deliver([](control_rpc_notification &n) { n.restart_con(); });
        throw mirn::exception("this connection no longer exists");
    }
    const bool user_store = definition.location == xstd::user;
    const bool system_store = definition.location == xstd::system;

    if (command == "protocol") {
        on_protocol(rest);
    } else if (command == "request_new") {
        if (!user_store)
            refuse_unasked(command);
        std::string token;
        pop_optional(rest, token);
        jox_log(log_tag, " new token: %1%", mask_secret(token));
        co_get_list(1);
    } else if (command == "domain_data") {
        on_domain_data(rest);
    } else if (command == "update_token") {
        const bool flag = pop<bool>(rest);
        const std::string token = pop<std::string>(rest);
        const long value = pop<long>(rest);
        if (!flag && !token.empty()) {
            std::lock_guard<mirn::rec_mutex> l(mutex);
            domain_settings["light::web_session"] = token;
            session_token = token;
        }
        deliver([&](control_rpc_notification &n) { n.update_session_token(flag, token, value); });
    } else if (command == "get_list_srv") {
        const map_list servers = pop<map_list>(rest);
        (void)pop<string_map>(rest);
        unsigned long long offset = 0, total = servers.size();
        if (!rest.empty()) {
            offset = pop<unsigned long long>(rest);
            total = pop<unsigned long long>(rest);
        }
        jox_log(log_tag, "got server list %1%(%2%) : %3%", definition.get_grid_conf(), int(definition.location),
                servers.size());
        deliver([&](control_rpc_notification &n) { n.update_srv_list2(servers, offset, total); });
    } else if (command == "get_list") {
        on_get_list(rest);
    } else if (command == "resolve_code") {
        while (!rest.empty()) {
            std::string name;
            map_list entries;
            if (!pop_optional(rest, name) || !pop_optional(rest, entries))
                break;
            if (name == "token_list")
                deliver([&](control_rpc_notification &n) { n.update_token_list(entries); });
        }
    } else if (command == "invitation_email") {
        const string_map mail = pop<string_map>(rest);
        deliver([&](control_rpc_notification &n) { n.invitation_email(mail); });
    } else if (command == "get_servers") {
        const std::vector<std::string> servers = pop<std::vector<std::string>>(rest);
        mirn::netbuf packed;
        mirn_packet<std::vector<std::string>>::push(packed, servers);
        definition.set_grid_setting("Qel Ondurix::additional", packed.to_string());
    } else if (command == "programs_list_2") {
        const map_list programs = pop<map_list>(rest);
        string_map info;
        std::string custom;
        if (pop_optional(rest, info))
            pop_optional(rest, custom);
        if (!custom.empty())
            deliver([&](control_rpc_notification &n) { n.program_list(programs, info, custom); });
        else
            deliver([&](control_rpc_notification &n) { n.upgrade_list(programs, info); });
    } else if (command == "login") {
        if (!user_store)
            refuse_unasked(command);
        deliver([](control_rpc_notification &n) { n.login(true); });
    } else if (command == "has_access") {
        const bool has = pop<bool>(rest);
        string_set ids;
        if (has)
            pop_optional(rest, ids);
        deliver([&](control_rpc_notification &n) { n.has_access(has, ids); });
    } else if (command == "register") {
        on_register(rest);
    } else if (command == "grant") {
        on_grant(rest);
    } else if (command == "remove_grant_list") {
        deliver([](control_rpc_notification &n) { n.clear_admin_tasks(false, ""); });
    } else if (command == "notify_change") {
        const std::string what = pop<std::string>(rest);
        if (what == "token") {
            co_get_list(1);
        } else if (what == "srv_list") {
            co_get_list(2);
        } else if (what == "cli_list") {
            if (notify_object())
                deliver([](control_rpc_notification &n) { n.emit_get_list(4); });
            else
                co_get_list(4);
        }
    } else if (command == "get_translations") {
        const std::string data = rest.to_string();
        deliver([&](control_rpc_notification &n) { n.get_translations(data); });
    } else if (command == "push_ugrade") {
        const string_map program = pop<string_map>(rest);
        const string_map details = pop<string_map>(rest);
        std::string ticket;
        pop_optional(rest, ticket);
        auto name = program.find("name");
        if (name != program.end() && name->second == "Qel Ondurix") {
            if (g_server_mode.load() && system_store)
                xstd::set_config_string_ex(xstd::system, definition.get_grid_conf() + "\\Ondurix::push_ticket", ticket,
                                           xstd::file);
            deliver([&](control_rpc_notification &n) { n.push_upgrade(program, details); });
        }
    } else if (command == "on_demand") {
        on_on_demand(rest);
    } else if (command == "reconnect") {
        int delay = 0;
        pop_optional(rest, delay);
        delay = std::clamp(delay, 0, 300);
        deliver([&](control_rpc_notification &n) { n.force_reconnect(delay); });
        broken();
    } else if (command == "offline") {
        if (system_store) {
            jox_log(log_tag, "making system unavailable");
            write_jox_enabled(false);
            stop();
        }
    } else if (command == "clone") {
        on_clone();
    } else if (command == "restart_service") {
        if (system_store && g_server_mode.load()) {
            jox_log(log_tag, "warning: restarting service!");
            g_exits().terminate();
        }
    }
}

void control_rpc::on_protocol(mirn::netbuf &rest)
{
    const std::string log_tag = get_log_name("control_rpc:  ok");
    const std::string grid_id = pop<std::string>(rest);
    const std::string cp_list = pop<std::string>(rest);
    const std::string module_list = pop<std::string>(rest);
    std::string grid_name, server_address, own_address;
    std::vector<std::string> ignored;
    int interval = 0;
    unsigned long long installed = 0;
    pop_optional(rest, grid_name) && pop_optional(rest, server_address) && pop_optional(rest, ignored) &&
        pop_optional(rest, own_address) && pop_optional(rest, interval) && pop_optional(rest, installed);

    if (interval > 10 && interval != 30) {
        interval = std::min(interval, 600);
        int64_t old;
        {
            mirn::global_lock l;
            old = ping_task;
            ping_task = -1;
        }
        if (old != -1) {
            try {
                g_timers.cancel(old);
            } catch (...) {
            }
        }
        jox_log(log_tag, "using ping interval %1%s", interval);
        {
            mirn::global_lock l;
            last_activity = g_timers.now();
            ping_period_ms = interval * 1000;
        }
        start_ping_task();
        deliver([&](control_rpc_notification &n) { n.ping_interval(interval * 1000); });
    }
    if (definition.temporary) {
        deliver([&](control_rpc_notification &n) { n.protocol_ok(grid_id, grid_name, server_address); });
        return;
    }
    const std::string stored_id = definition.get_grid_setting("grid_id");
    if (grid_id != stored_id) {
        jox_log(log_tag, "different grid id (old=%1%) (grid_conf=%2%) !!", stored_id, grid_name);
        if (!stored_id.empty()) {
            deliver([](control_rpc_notification &n) { n.changed_grid_id(); });
        } else {
            definition.set_grid_setting("grid_id", grid_id);
            deliver([](control_rpc_notification &n) { n.restart_con(); });
        }
        throw mirn::exception("different grid id");
    }
    if (!grid_name.empty())
        mirn::connection_def::fix_reg_conf(grid_name);
    if (!grid_name.empty() && grid_name != definition.grid_conf) {
        jox_log(log_tag, "different grid conf (old=%1%) (grid_conf=%2%)", definition.grid_conf, grid_name);
        connection_def other(definition.location);
        other.grid_conf = grid_name;
        if (definition.location == xstd::user)
            other.user_conf = definition.user_conf;
        other.temporary = 0;
        const bool merged = definition.merge_def(other);
        jox_log(log_tag, "merge status(%1%)", merged);
        if (merged)
            deliver([](control_rpc_notification &n) { n.restart_con(); });
        throw mirn::exception("different grid conf");
    }
    if (cp_list != definition.get_grid_setting("cp_protocol"))
        definition.set_grid_setting("cp_protocol", cp_list);
    if (module_list != definition.get_grid_setting("Qel Ondurix::module_protocol"))
        definition.set_grid_setting("Qel Ondurix::module_protocol", module_list);
    {
        std::lock_guard<mirn::rec_mutex> l(mutex);
        cp_protocol = cp_list;
        module_protocol = module_list;
    }
    if (installed != 0 && g_server_mode.load() && definition.location == xstd::system &&
        definition.get_grid_setting("Qel Ondurix::installed").empty()) {
        definition.set_grid_setting("Qel Ondurix::installed", std::to_string(installed));
        jox_log(log_tag, "update install timestamp: %1%", installed);
    }
    const std::string old_address = definition.get_server();
    if (!server_address.empty() && server_address != old_address) {
        jox_log(log_tag, "server has different address: %1% old(%2%)", server_address, old_address);
        deliver([&](control_rpc_notification &n) { n.changed_address(server_address); });
    }
    if (!own_address.empty()) {
        try {
            const std::string local = channel_end(*this, "get_src");
            jox_log(log_tag, "IPs: server sees us as %1% we have %2%", own_address, local);
            if (local == own_address) {
                const std::string mask = mirn::addr_as_string(mirn::find_local_mask(mirn::get_iaddr(local)));
                {
                    std::lock_guard<mirn::rec_mutex> l(mutex);
                    wol_mask = mask;
                }
                jox_log(log_tag, "local network wol mask=%1%", mask);
            }
        } catch (...) {
        }
    }
    if (g_server_mode.load() && flag_send_gw_mac.enabled()) {
        try {
            const std::string remote = channel_end(*this, "get_dst");
            jox_log("wol", "check desk: %1%", remote);
            const std::string group = get_wol_mac(remote);
            {
                std::lock_guard<mirn::rec_mutex> l(mutex);
                wol_group = group;
            }
            jox_log("wol", "group: %1%", group);
        } catch (const mirn::exception &e) {
            jox_log("wol", "err: %1%", e.description());
        }
    }
    deliver([&](control_rpc_notification &n) { n.protocol_ok(grid_id, grid_name, server_address); });
}

void control_rpc::on_domain_data(mirn::netbuf &rest)
{
    const string_map settings = pop<string_map>(rest);
    auto find = [&](const char *key) {
        auto it = settings.find(key);
        return it == settings.end() ? std::string() : it->second;
    };
    const std::string web_session = find("light::web_session");
    if (!web_session.empty() && definition.location == xstd::user &&
        find("qelondurix::user::one_time_password") == "true") {
        jox_log(get_log_name("control_rpc:  ok"), "user has one time pwd");
        definition.set_user_password("#web_sid::" + web_session, xstd::memory);
    }
    std::string protocols;
    {
        std::lock_guard<mirn::rec_mutex> l(mutex);
        protocols = module_protocol;
    }
    if (!web_session.empty() && mirn::supports_protocol(protocols, "21")) {
        int64_t old;
        {
            mirn::global_lock l;
            old = token_task;
            token_task = -1;
        }
        if (old != -1) {
            try {
                g_timers.cancel(old);
            } catch (...) {
            }
        }
        if (notification_ref sink = notify_object()) {
            try {
                mirn::refc_obj<control_rpc> self(this);
                const int64_t id = g_timers.every(token_period_ms, sink->get_ping_executor(),
                                                  mirn::runnable::make([self] {
                                                      std::string token;
                                                      {
                                                          std::lock_guard<mirn::rec_mutex> l(self->mutex);
                                                          token = self->session_token;
                                                      }
                                                      try {
                                                          self->co_update_session_token(token);
                                                      } catch (...) {
                                                      }
                                                  }));
                mirn::global_lock l;
                token_task = id;
            } catch (...) {
            }
        }
    }
    {
        std::lock_guard<mirn::rec_mutex> l(mutex);
        domain_settings = settings;
        session_token = web_session;
    }
    deliver([&](control_rpc_notification &n) { n.update_settings(settings); });
}

void control_rpc::on_get_list(mirn::netbuf &rest)
{
    const std::string log_tag = get_log_name("control_rpc:  ok");
    while (!rest.empty()) {
        std::string name;
        map_list entries;
        if (!pop_optional(rest, name) || !pop_optional(rest, entries))
            break;
        jox_log(log_tag, "got list %1%(%2%) : %3%(%4%)", definition.grid_conf, int(definition.location), name,
                entries.size());
        if (name == "srv_list") {
            deliver([&](control_rpc_notification &n) { n.update_srv_list(entries); });
        } else if (name == "cli_list") {
            reconcile_clients(entries);
        } else if (name == "token_list") {
            deliver([&](control_rpc_notification &n) { n.update_token_list(entries); });
        } else if (name == "user_tags") {
            string_set tags;
            for (const string_map &entry : entries) {
                auto it = entry.find("tag");
                if (it != entry.end())
                    tags.insert(it->second);
            }
            tags.erase(std::string());
            deliver([&](control_rpc_notification &n) { n.update_user_tags(tags); });
        } else {
            jox_log(log_tag, "unknown list");
        }
    }
}

void control_rpc::reconcile_clients(const std::vector<string_map> &entries)
{
    const std::string log_tag = get_log_name("control_rpc:  ok");
    if (!registered)
        jox_log(log_tag, "not registered!");
    if (definition.temporary) {
        deliver([&](control_rpc_notification &n) { n.update_cli_list(entries); });
        return;
    }
    try {
        grant_lock.inc();
    } catch (...) {
        jox_log(log_tag, "cannot lock enable list");
        return;
    }
    // Released once, at the latest when the reconciliation unwinds.
    struct held_lock {
        jox_utils::file_locker &lock;
        bool held = true;
        void release()
        {
            if (held) {
                held = false;
                lock.dec();
            }
        }
        ~held_lock() { release(); }
    } held{grant_lock};

    string_set local;
    definition.load_jox_clients(local);
    std::map<std::string, const string_map *> listed;
    size_t confirmed = 0;
    for (const string_map &entry : entries) {
        auto id = entry.find("co_id");
        auto token = entry.find("token");
        const bool no_token = token == entry.end() || token->second.empty();
        if (no_token)
            ++confirmed;
        if (id != entry.end())
            listed[id->second] = &entry;
    }
    string_set kept;
    map_list result;
    bool dirty = false;
    size_t unknown = 0;
    for (const std::string &id : local) {
        auto it = listed.find(id);
        if (it == listed.end()) {
            jox_log(log_tag, "server unknown connection %1%", id);
            kept.insert(id);
            ++unknown;
            continue;
        }
        auto token = it->second->find("token");
        if (token != it->second->end() && !token->second.empty()) {
            jox_log(log_tag, "server \"%2%\" connection %1%", mask_secret(id), mask_secret(token->second));
            dirty = true;
        } else {
            kept.insert(id);
            result.push_back(*it->second);
        }
    }
    bool faked = false;
    if (dirty || kept != local || kept.size() != confirmed) {
        jox_log(log_tag, "saving and confirming local connections %1%(old=%2%) srv_count=%3%", kept.size(),
                local.size(), confirmed);
        if (g_server_mode.load()) {
            definition.save_jox_clients(kept, false);
            co_update_grant_list(kept);
            if (unknown > 0 && !kept.empty() && result.empty()) {
                jox_log(log_tag, "faking connection list");
                result.assign(1, string_map());
                faked = true;
            }
        }
    }
    const bool before = flag_unknown_before_list.enabled();
    if (faked && before) {
        jox_log(log_tag, "calling unknown connections");
        deliver([](control_rpc_notification &n) { n.unknown_connections(1); });
    }
    deliver([&](control_rpc_notification &n) { n.update_cli_list(result); });
    held.release();
    if (faked && !before) {
        jox_log(log_tag, "calling unknown connections");
        deliver([](control_rpc_notification &n) { n.unknown_connections(1); });
    }
}

void control_rpc::on_on_demand(mirn::netbuf &rest)
{
    if (!g_server_mode.load() || !on_demand)
        return;
    const std::string log_tag = get_log_name("control_rpc:  ok");
    const std::string sub = pop<std::string>(rest);
    jox_log(log_tag, "on demand cmd: %1%", sub);
    if (sub == "check") {
        bool ok = false;
        pop_optional(rest, ok);
        jox_log(log_tag, "on demand check: %1%", ok);
        if (ok) {
            co_on_demand("enable", mirn::netbuf());
        } else {
            co_on_demand("disable", mirn::netbuf());
            on_demand->hold(2).reset();
            release_on_demand();
            deliver([](control_rpc_notification &n) { n.on_demand_reset(); });
        }
    } else if (sub == "enable") {
        jox_log(log_tag, "switching to on demand mode");
        on_demand->enter_on_demand();
        release_on_demand();
    }
}

void control_rpc::status_failed(const std::string &command, mirn::netbuf &rest)
{
    const std::string log_tag = get_log_name("control_rpc: err");
    jox_log(log_tag, "in %1%", command);
    deliver([&](control_rpc_notification &n) { n.command_failed(command); });
    if (command == "login") {
        deliver([](control_rpc_notification &n) { n.login(false); });
    } else if (command == "protocol") {
        jox_log(log_tag, "invalid protocol - making system unavailable");
        definition.set_grid_setting("Qel Ondurix::enabled", "false");
        stop();
    } else if (command == "resolve_code") {
        deliver([](control_rpc_notification &n) { n.update_token_list({}); });
    } else if (command == "grant") {
        if (grant_lock.users() > 0) {
            grant_lock.dec();
            deliver([](control_rpc_notification &n) { n.clear_admin_tasks(false, ""); });
        }
    } else if (command == "remove_grant_list") {
        deliver([](control_rpc_notification &n) { n.clear_admin_tasks(false, ""); });
    } else if (command == "has_access") {
        deliver([](control_rpc_notification &n) { n.has_access(false, {}); });
    } else if (command == "on_demand") {
        on_demand.reset();
        deliver([](control_rpc_notification &n) { n.on_demand_reset(); });
    }
    std::string description, text;
    if (!pop_optional(rest, description))
        return;
    jox_log(log_tag, "desc: %1%", description);
    pop_optional(rest, text);
    const std::string code = command == "login" ? std::string("login") : description;
    if (command == "programs_list_2") {
        std::string custom;
        pop_optional(rest, custom);
        if (!custom.empty())
            deliver([&](control_rpc_notification &n) { n.program_list({}, {}, custom); });
        else
            deliver([&](control_rpc_notification &n) { n.upgrade_list({}, {}); });
    }
    deliver([&](control_rpc_notification &n) { n.handle_error_code(code, {"", text}); });
    if (!text.empty())
        jox_log(log_tag, "message: %1%", text);
}

} // namespace qel_jox
