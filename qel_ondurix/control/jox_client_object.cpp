#include "jox_client_object.h"

#include "jox_control_internal.h"
#include "jox_save_event.h"

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/tr_filter.h>
#include <mirn-rpt/data/unixtime.h>
#include <qel_ondurix/shell/jox_flags.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace qel_jox {

namespace {

const char tag[] = "is_authenticated";
const char *const one_time_desc =
    "[]One time password users enter password number: <_arg _T=\"pwd_idx\">%1</_arg>.";
constexpr int64_t client_life_ms = 600000;
constexpr int64_t sweep_period_ms = 10000;
constexpr size_t peer_text_max = 140;

std::string global_value(const std::string &name)
{
    return xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\" + name);
}

// A packed list of strings; a broken one counts as empty.
std::vector<std::string> unpack_list(const std::string &packed)
{
    std::vector<std::string> out;
    if (packed.empty())
        return out;
    try {
        std::string p = packed;
        mirn_packet<std::vector<std::string>>::pop(p, out);
    } catch (...) {
        out.clear();
    }
    return out;
}

// Uniform enough for a handful of candidates, and unguessable.
size_t random_index(size_t count)
{
    const std::string bytes = mirn::get_challenge(8);
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), sizeof v);
    return static_cast<size_t>(v % count);
}

void default_delay(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct client_registry {
    std::map<std::string, std::map<std::string, control_rpc::client_ref>> grids;
    int64_t sweep_task = 0;
};

// Kept for the process's life: objects may still be registered at exit.
client_registry &registry()
{
    static client_registry *r = new client_registry;
    return *r;
}

} // namespace

void (*control_rpc::g_auth_delay)(int64_t ms) = &default_delay;

std::map<std::string, int64_t> &control_rpc::consent_waits()
{
    static std::map<std::string, int64_t> *waits = new std::map<std::string, int64_t>;
    return *waits;
}

std::string utf8_prefix(const std::string &text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // text[max_bytes] is the first byte left out; when it continues a
    // character, that character starts at the lead before it and goes too.
    size_t end = max_bytes;
    if (continuation(end)) {
        size_t lead = end;
        while (lead > 0 && end - lead < 3 && continuation(lead))
            --lead;
        if (static_cast<unsigned char>(text[lead]) >= 0xC0)
            end = lead;
    }
    return text.substr(0, end);
}

void add_connect_info_reply(mirn::netbuf &reply)
{
    mirn_packet<std::vector<string_map>>::push(reply, std::vector<string_map>());
    mirn_packet<std::string>::push(reply, std::string("connect_info"));
}

control_rpc::connection_object::connection_object(const connection_def &record, const std::string &peer_id,
                                                  const string_map &client_info, bool interactive_)
    : def(record), peer(peer_id), info(client_info), interactive(interactive_)
{
    expires = control_rpc::g_timers.now() + 1000;
    challenge["chmd5"] = mirn::get_challenge(16);
    challenge["chmd5_conn"] = "true";
    const std::string client = co_id();
    if (interactive) {
        bool wanted = false;
        try {
            wanted = def.get_jox_client_option("", "user_consent") == "true" ||
                     (!client.empty() && def.get_jox_client_option(client, "user_consent") == "true");
        } catch (...) {
            wanted = false;
        }
        if (wanted) {
            int64_t age = 0;
            bool readable = true;
            try {
                mirn::global_lock l;
                auto &waits = consent_waits();
                auto it = waits.find(client);
                if (it != waits.end()) {
                    const int64_t now = static_cast<int64_t>(::time(nullptr));
                    age = now > it->second ? now - it->second : it->second - now;
                    if (age > 600) {
                        waits.erase(it);
                        age = 0;
                    }
                }
            } catch (...) {
                readable = false;
            }
            if (!readable)
                jox_log(tag, "consent waiting: %1%", "unreadable");
            else if (age != 0)
                jox_log(tag, "consent waiting: %1%", age);
            else
                challenge["user_consent"] = "true";
        }
        // The native check is defined on system-store records alone.
        bool native = false;
        if (flag_enable_native_authentication.enabled() && !client.empty() && def.location == xstd::system) {
            try {
                native = def.is_native_auth_allowed(client);
            } catch (...) {
                native = false;
            }
        }
        if (native) {
            challenge["native_only"] = "true";
            jox_log(tag, "native only");
        }
    }
    std::string grid;
    try {
        grid = def.get_grid_id();
    } catch (...) {
    }
    key = xstd::hexcode(mirn::get_md5(grid + peer));
}

control_rpc::connection_object::~connection_object() = default;

std::string control_rpc::connection_object::co_id() const { return xstd::take(info, std::string("co_id")); }

bool control_rpc::connection_object::is_allowed(string_map &fields)
{
    if (allowed)
        return true;
    const std::string filter = def.get_jox_client_option_tree(co_id(), "access_filters");
    if (!filter.empty()) {
        const string_map connection = {{"IP", xstd::take(info, std::string("address"))},
                                       {"MAC", xstd::take(fields, std::string("filter_MAC"))},
                                       {"user", xstd::take(info, std::string("username"))}};
        if (!mirn::check_custom_filter(connection, filter, true)) {
            jox_log("is_allowed", "filters dont match");
            return false;
        }
    }
    allowed = true;
    return true;
}

int control_rpc::connection_object::is_authenticated(string_map &fields, bool password_only)
{
    const std::string password = global_value("password");
    if (password.empty()) {
        jox_log(tag, "no password set");
        return 0;
    }
    if (password_only ? password_authenticated() : authenticated)
        return 1;
    ++attempts;
    const std::string client = co_id();

    if (!password_only && challenge.count("user_consent") && fields.count("user_consent")) {
        authenticated = true;
        consent_pending = true;
        road = auth_road::consent;
        info["user_consent"] = utf8_prefix(fields["user_consent"], peer_text_max);
        jox_log(tag, "user needs to consent access with: %1%", info["user_consent"]);
        return 1;
    }
    if (!password_only && flag_enable_native_authentication.enabled() && fields.count("native_only")) {
        if (challenge.count("native_only")) {
            authenticated = true;
            native_auth = true;
            road = auth_road::native;
            jox_log(tag, "native only auth");
            return 1;
        }
        jox_log(tag, "native authentication not set");
        return 0;
    }
    // On the request road only a password answer decides; what the session
    // start let the client do stays as it was when the answer fails.
    bool ok = false;
    auth_road by = auth_road::none;

    std::vector<std::string> list;
    std::string owner;
    if (!client.empty())
        list = unpack_list(def.get_jox_client_option(client, "chmd5_one"));
    if (!list.empty()) {
        owner = client;
    } else {
        list = unpack_list(def.get_jox_client_option("", "chmd5_one"));
        owner.clear();
    }

    challenge.erase("desc");
    for (int n = 1;; ++n) {
        auto it = challenge.find("desc_arg" + std::to_string(n));
        if (it == challenge.end())
            break;
        challenge.erase(it);
    }

    if (challenge.count("chmd5") && fields.count("chmd5")) {
        jox_log(tag, "checking chmd5");
        const std::string &answer = fields["chmd5"];
        const std::string &c = challenge["chmd5"];
        if (!client.empty() && def.get_jox_client_option(client, "global") == "false") {
            jox_log(tag, "this connection does not support global password");
        } else if (mirn::same_proof(answer, mirn::get_md5(c + password))) {
            ok = true;
            by = auth_road::global_password;
        }
        if (!ok && !client.empty() && challenge.count("chmd5_conn")) {
            const std::string conn = def.get_jox_client_option(client, "chmd5_conn");
            if (conn.size() > 8) {
                jox_log(tag, "checking chmd5 conn");
                if (mirn::same_proof(answer, mirn::get_md5(c + conn))) {
                    ok = true;
                    by = auth_road::connection_password;
                }
            }
        }
        if (!ok && !list.empty() && challenge.count("chmd5_one")) {
            jox_log(tag, "checking chmd5 one");
            const long long i = mirn::atoi(challenge["chmd5_one"]);
            if (i < 0 || static_cast<size_t>(i) >= list.size() || (!list[i].empty() && list[i][0] == '_')) {
                jox_log(tag, "invalid one time password index");
            } else if (mirn::same_proof(answer, mirn::get_md5(c + list[i]))) {
                ok = true;
                by = auth_road::one_time_password;
                list[i] = "__";
                std::string packed;
                mirn_packet<std::vector<std::string>>::push(packed, list);
                def.set_jox_client_option(owner, "chmd5_one", packed);
            }
        }
    }

    if (!ok) {
        if (challenge.count("chmd5_one") || fields.count("chmd5_one")) {
            jox_log(tag, "checking chmd5 one");
            std::vector<size_t> candidates;
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i].empty() || list[i][0] != '_')
                    candidates.push_back(i);
            if (!candidates.empty()) {
                const size_t pick = candidates[random_index(candidates.size())];
                challenge["chmd5_one"] = std::to_string(pick);
                challenge["desc"] = one_time_desc;
                challenge["desc_arg1"] = std::to_string(pick + 1);
            } else {
                challenge.erase("chmd5_one");
            }
        }
        return -1;
    }
    authenticated = true;
    road = by;

    std::string m = xstd::take(fields, std::string("notify_message"));
    if (!m.empty()) {
        try {
            if (mirn::cstring_to_tsource_(m, false, false))
                m = utf8_prefix(m, peer_text_max);
            else {
                jox_log(tag, "cannot set notify message: %1%", "NA");
                m.clear();
            }
        } catch (const mirn::exception &e) {
            jox_log(tag, "cannot set notify message: %1%", e.description());
            m.clear();
        } catch (...) {
            jox_log(tag, "cannot set notify message: %1%", "NA");
            m.clear();
        }
    }
    if (!m.empty())
        info["notify_msg"] = m;
    else
        info.erase("notify_msg");
    jox_log(tag, "setting notify message");
    return 1;
}

void control_rpc::connection_object::send_notification(control_rpc &rpc, const string_map &mail,
                                                       const std::string &kind)
{
    try {
        if (notification_sent)
            return;
        notification_sent = true;
        const std::string client = co_id();
        string_set options;
        if (!client.empty() && !def.get_jox_client_option(client, "emails_all").empty()) {
            options = {"desktop_sharing", "failed_desktop"};
            std::string packed;
            mirn_packet<string_set>::push(packed, options);
            def.set_jox_client_option(client, "email_options", packed);
        }
        if (!client.empty())
            def.get_jox_client_set(client, "email_options", options);
        def.get_jox_client_set("", "email_options", options);
        string_set what;
        if (kind == "failed_desktop" && options.count("failed_desktop"))
            what.insert("start");
        if (kind == "desktop_sharing") {
            if (options.count("desktop_sharing"))
                what.insert("start");
            if (options.count("stop_desktop"))
                what.insert("stop");
        }
        if ((kind == "file_download" && options.count("file_download")) ||
            (kind == "conf_change" && options.count("conf_change")))
            what.insert("file");
        string_set recipients;
        def.get_jox_client_set("", "emails", recipients);
        recipients.erase(std::string());
        if (!client.empty())
            def.get_jox_client_set(client, "emails", recipients);
        if (!recipients.empty() && !what.empty())
            rpc.notify_session_email(recipients, mail, what);
    } catch (...) {
    }
}

// The registry.

control_rpc::client_ref control_rpc::add_client_object(const std::string &peer, const string_map &info,
                                                       bool interactive)
{
    client_ref object(new connection_object(definition, peer, info, interactive));
    if (on_demand) {
        try {
            object->latch = on_demand->hold(10);
        } catch (...) {
        }
    }
    jox_log("control_rpc", "client found in list (version=%1% address=%2%)",
            xstd::take(info, std::string("client_version")), xstd::take(info, std::string("address")));
    std::string grid;
    try {
        grid = definition.get_grid_id();
    } catch (...) {
    }
    client_ref replaced;
    bool schedule = false;
    {
        mirn::global_lock l;
        client_ref &slot = registry().grids[grid][peer];
        replaced = slot;
        slot = object;
        object->expires = g_timers.now() + client_life_ms;
        schedule = registry().sweep_task == 0;
        if (schedule)
            registry().sweep_task = -1; // being scheduled
    }
    if (schedule) {
        int64_t id = 0;
        try {
            id = g_timers.every(sweep_period_ms, mirn::scheduler_pool(), mirn::runnable::make([] { sweep_clients(); }));
        } catch (...) {
            id = 0;
        }
        mirn::global_lock l;
        registry().sweep_task = id;
    }
    return object;
}

control_rpc::client_ref control_rpc::get_client_object(const std::string &peer)
{
    std::string grid;
    try {
        grid = definition.get_grid_id();
    } catch (...) {
    }
    mirn::global_lock l;
    auto g = registry().grids.find(grid);
    if (g == registry().grids.end())
        return {};
    auto it = g->second.find(peer);
    if (it == g->second.end())
        return {};
    it->second->expires = g_timers.now() + client_life_ms;
    return it->second;
}

void control_rpc::remove_client_object(const std::string &peer)
{
    deliver([&](control_rpc_notification &n) { n.connect_object(peer, false); });
    std::string grid;
    try {
        grid = definition.get_grid_id();
    } catch (...) {
    }
    client_ref gone;
    mirn::global_lock l;
    auto g = registry().grids.find(grid);
    if (g == registry().grids.end())
        return;
    auto it = g->second.find(peer);
    if (it == g->second.end())
        return;
    gone = std::move(it->second);
    g->second.erase(it);
    // `gone` is released after the lock (declared before it).
}

void control_rpc::sweep_clients()
{
    std::vector<client_ref> expired;
    int64_t cancel = 0;
    try {
        mirn::global_lock l;
        const int64_t now = g_timers.now();
        bool any = false;
        for (auto &[grid, peers] : registry().grids) {
            for (auto it = peers.begin(); it != peers.end();) {
                if (it->second->expires < now) {
                    expired.push_back(std::move(it->second));
                    it = peers.erase(it);
                } else {
                    ++it;
                }
            }
            any = any || !peers.empty();
        }
        if (!any && registry().sweep_task > 0) {
            cancel = registry().sweep_task;
            registry().sweep_task = 0;
        }
    } catch (...) {
    }
    if (cancel > 0) {
        try {
            g_timers.cancel(cancel);
        } catch (...) {
        }
    }
    expired.clear();
}

size_t control_rpc::client_count()
{
    mirn::global_lock l;
    size_t n = 0;
    for (auto &[grid, peers] : registry().grids)
        n += peers.size();
    return n;
}

bool control_rpc::sweep_scheduled()
{
    mirn::global_lock l;
    return registry().sweep_task != 0;
}

// The decision.

bool control_rpc::check_authentication(connection_object &client, mirn::netbuf &request, mirn::netbuf &reply,
                                       save_event &record, auth_roads roads)
{
    string_map fields;
    std::string protocol, scope;
    if (pop_optional(request, fields) && pop_optional(request, protocol)) {
        client.protocol = protocol;
        pop_optional(request, scope);
    }
    if (client.scope.empty() && !scope.empty()) {
        jox_log("control_rpc", "changing scope to %1%", scope);
        client.scope = scope;
    }
    record.auth(fields);
    const mirn::netbuf before = reply;
    auto disabled = [&] {
        mirn_packet<std::string>::push(reply, std::string("disabled"));
        record.fields["status"] = "failed";
        record.fields["reason"] = "disabled";
        return false;
    };
    try {
        if (!g_server_mode.load() || global_value("enabled") != "true" || client.attempts > 4)
            return disabled();
        if (!client.is_allowed(fields)) {
            mirn_packet<std::string>::push(reply,
                                           std::string("[]Access filters do not allow you to access this computer."));
            mirn_packet<std::string>::push(reply, std::string(mirn::supports_protocol(client.protocol, "2") ? "message"
                                                                                                         : "disabled"));
            const std::string mac = xstd::take(fields, std::string("filter_MAC"));
            if (!mac.empty())
                record.fields["MAC"] = mac;
            record.fields["status"] = "failed";
            record.fields["reason"] = "filters";
            g_auth_delay(500);
            return false;
        }
        const int decision = client.is_authenticated(fields, roads == auth_roads::password_only);
        if (decision == 1) {
            record.fields["status"] = "ok";
            return true;
        }
        if (decision == -1) {
            g_auth_delay(500);
            record.fields["status"] = "failed";
            record.fields["reason"] = "auth";
            mirn_packet<string_map>::push(reply, client.challenge);
            mirn_packet<std::string>::push(reply, std::string("password"));
            return false;
        }
    } catch (const mirn::exception &e) {
        jox_log("control_rpc", "authentication failed: %1%", e.description());
    } catch (...) {
        jox_log("control_rpc", "authentication failed: %1%", "unknown exception");
    }
    reply = before;
    return disabled();
}

} // namespace qel_jox
