// The negotiation with the peer: which plug-ins run in the session, at
// which level and on which channel.
#include "plugins.h"

#include "configuration.h"
#include "control_rpc.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>

#include <atomic>

namespace qel_light {

namespace {

std::atomic<int32_t> g_channel_counter{0};

using pin_entry = session_program_ifc_imp::pin_entry;
using sink_ref = session_program_ifc_imp::sink_ref;
using plugin_ref = session_program_ifc_imp::plugin_ref;

std::string failure_text(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const mirn::exception &x) {
        return x.what();
    } catch (...) {
    }
    return "NA";
}

void log_bug(session_program_ifc_imp &p, int line)
{
    p.log(mirn::format("bug in common: %2% line: %1%", line, failure_text(std::current_exception())));
}

// The plug-in a received name belongs to: a channel name's plug-in, or the
// name itself.
std::string plugin_of(session_program_ifc_imp &p, const std::string &name)
{
    auto it = p.channel_names.find(name);
    return it == p.channel_names.end() ? name : it->second;
}

plugin_ref plugin_session(session_program_ifc_imp &p, const std::string &name)
{
    mirn::rec_lock l(p.lock());
    auto it = p.pin_table.find(name);
    return it == p.pin_table.end() ? plugin_ref() : it->second.plugin;
}

sink_ref socket_sink(session_program_ifc_imp &p, const std::string &name)
{
    mirn::rec_lock l(p.lock());
    auto it = p.pin_table.find(name);
    return it == p.pin_table.end() ? sink_ref() : it->second.sink;
}

bool has_sink(session_program_ifc_imp &p, const std::string &name)
{
    auto it = p.pin_table.find(name);
    return it != p.pin_table.end() && it->second.sink;
}

void check(session_program_ifc_imp &p, const std::string &payload)
{
    std::set<std::string> present;
    std::vector<std::string> missing;
    {
        mirn::rec_lock l(p.lock());
        for (const std::string &n : negotiation::decode_names(payload))
            present.insert(plugin_of(p, n));
        for (auto &[key, def] : p.available) {
            if (present.count(def->get_name()))
                continue;
            bool channel_present = false;
            for (const std::string &c : def->channels())
                channel_present = channel_present || present.count(c);
            if (channel_present)
                continue;
            p.log(mirn::format("disabling plugin %1%", def->get_full_name()));
            def->set_property("_r_missing_", "true");
            def->state = plugin_def::plg_invalid;
            missing.push_back(def->get_name());
        }
    }
    std::sort(missing.begin(), missing.end());
    qeljson::element list;
    list.make_array();
    for (const std::string &n : missing)
        list.make_array().emplace_back().make_string() = n;
    if (session *s = p.owner())
        s->configuration()->set("plugins_invalid", list);
}

void req(session_program_ifc_imp &p, const std::string &payload)
{
    const std::set<plugin_req_struct> records = negotiation::decode_req(payload);
    if (records.empty()) {
        plugin_negotiation::update_pin_table(p);
        return;
    }
    bool newly_run = false;
    {
        mirn::rec_lock l(p.lock());
        for (const plugin_req_struct &r : records) {
            const std::string plugin = plugin_of(p, r.name);
            p.log(mirn::format("adding request channel: %1% (plugin:%3%) ver: %2%", r.name, r.version, plugin));
            bool &run = p.app_run[plugin];
            newly_run = newly_run || !run;
            run = true;
            p.socket_enable_table[r.name] = true;
            p.socket_enable_table[plugin] = true;
            if (has_sink(p, r.name))
                p.log(" plugin already loaded");
            else
                p.remote_versions[r.name] = r.version;
        }
    }
    if (newly_run) {
        if (p.schedule_loader)
            p.schedule_loader();
        plugin_negotiation::plugin_init(p);
    } else {
        plugin_negotiation::update_pin_table(p);
    }
}

void accept(session_program_ifc_imp &p, const std::string &payload)
{
    const std::set<plugin_accept_struct> records = negotiation::decode_accept(payload);
    negotiation::channel_map channels;
    {
        mirn::rec_lock l(p.lock());
        for (const plugin_accept_struct &r : records) {
            p.log(mirn::format("acepted plugin:%1% (plugin:%4%) ok:%2% rver:%3%)", r.name, r.ok, r.remote_version,
                               plugin_of(p, r.name)));
            if (has_sink(p, r.name)) {
                p.log(" plugin already loaded");
                continue;
            }
            auto it = p.pin_table.find(r.name);
            if (it == p.pin_table.end() || !it->second.plugin) {
                p.log(" no plugin");
                channels[r.name] = -1;
                continue;
            }
            const bool accepts = session_plugin_ref(it->second.plugin.raw()).set_remote_version(r.remote_version) != 0;
            if (accepts || r.ok) {
                const int32_t c = next_plugin_channel();
                channels[r.name] = c;
                p.log(mirn::format("using chan (%1%)", c));
            } else {
                channels[r.name] = -1;
            }
        }
    }
    for (auto &[name, channel] : channels)
        if (channel != -1 && p.connect_socket(name.c_str(), channel) != 0)
            channel = -1;
    if (!channels.empty()) {
        p.log("<== channels");
        plugin_negotiation::send(p, "channels", negotiation::encode_channels(channels));
    }
}

void link(session_program_ifc_imp &p, const std::string &kind, const std::string &payload)
{
    const negotiation::channel_map channels = negotiation::decode_channels(payload);
    std::set<std::string> linked;
    for (const auto &[name, channel] : channels) {
        p.log(mirn::format("linking plugin %1% (%2%)", name, channel));
        if (!plugin_session(p, name)) {
            p.log(" no plugin");
            continue;
        }
        if (kind == "channels" && channel != -1 && p.connect_socket(name.c_str(), channel) != 0)
            p.log("socket connect failed");
        linked.insert(name);
    }
    if (kind == "channels")
        plugin_negotiation::send(p, "init_ok", payload);
    for (const std::string &name : linked) {
        sink_ref sink = socket_sink(p, name);
        if (!sink) {
            p.log(mirn::format("unknown socket sink: %1%", name));
            continue;
        }
        std::list<mirn::netbuf> queued;
        {
            mirn::rec_lock l(p.lock());
            auto it = p.queued_by_name.find(name);
            if (it != p.queued_by_name.end()) {
                queued.swap(it->second);
                p.queued_by_name.erase(it);
                for (const mirn::netbuf &b : queued)
                    p.queued_by_name_bytes -= std::min(p.queued_by_name_bytes, size_t(b.size()));
            }
        }
        try {
            socket_sink_ref s(sink.raw());
            if (!queued.empty())
                p.log(mirn::format("flushing: %1% size:%2%", name, queued.size()));
            for (mirn::netbuf &b : queued)
                s.command(b.get_ptr());
            s.opened();
        } catch (...) {
            log_bug(p, __LINE__);
            throw;
        }
    }
}

void down(session_program_ifc_imp &p, const std::string &payload)
{
    for (const auto &[name, unused] : negotiation::decode_channels(payload)) {
        (void)unused;
        sink_ref sink;
        {
            mirn::rec_lock l(p.lock());
            auto it = p.pin_table.find(name);
            if (it == p.pin_table.end())
                continue;
            sink = std::move(it->second.sink);
            it->second.sink = sink_ref();
            if (it->second.channel != 0) {
                p.bound_sinks.erase(it->second.channel);
                it->second.channel = -1;
            }
        }
        if (!sink)
            continue;
        try {
            socket_sink_ref(sink.raw()).closed();
        } catch (...) {
            log_bug(p, __LINE__);
            throw;
        }
    }
}

// The plug-in's declared features: the list its registration stored.
std::set<std::string> feature_list(const std::string &name)
{
    std::set<std::string> out;
    plugin_abi::state_ifc *root = plugin::get_root_state();
    if (!root)
        return out;
    qeljson::element e;
    if (!plugin::state(root).state_get("features." + name, e))
        return out;
    if (const auto *a = e.array_value())
        for (const qeljson::element &item : *a)
            if (const std::string *s = item.string_value())
                out.insert(*s);
    return out;
}

} // namespace

int32_t next_plugin_channel() { return g_channel_counter.fetch_add(2) + 2 + 51; }

namespace plugin_negotiation {

void send(session_program_ifc_imp &p, const std::string &kind, const std::string &payload)
{
    if (p.closed() || !p.owner())
        return;
    try {
        mirn::object<mirn::rptSafeChannel> ch = p.owner()->channel();
        if (ch)
            ch->send(-1, mirn::netbuf::from_string(negotiation::message(kind, payload)));
    } catch (...) {
    }
}

void handle_message(session_program_ifc_imp &p, const std::string &text)
{
    std::list<std::string> taken;
    {
        mirn::rec_lock l(p.lock());
        if (!text.empty())
            p.pending_messages.push_back(text);
    }
    for (;;) {
        {
            mirn::rec_lock l(p.lock());
            if (!p.queried) {
                p.log("plugins not ready - delaying");
                return;
            }
            if (p.pumping || p.pending_messages.empty())
                return;
            taken.swap(p.pending_messages);
            p.pending_messages.clear();
            p.pumping = true;
        }
        try {
            for (const std::string &m : taken) {
                const size_t space = m.find(' ');
                const std::string kind = space == std::string::npos ? m : m.substr(0, space);
                const std::string payload = space == std::string::npos ? std::string() : m.substr(space + 1);
                negotiate(p, kind, payload);
            }
        } catch (...) {
            log_bug(p, __LINE__);
            // Later messages must still be handled: the pass ends here, the
            // queue does not.
            mirn::rec_lock l(p.lock());
            p.pumping = false;
            throw;
        }
        taken.clear();
        mirn::rec_lock l(p.lock());
        p.pumping = false;
    }
}

void negotiate(session_program_ifc_imp &p, const std::string &kind, const std::string &payload)
{
    if (p.closed())
        return;
    if (kind == "check") {
        p.log("==> check");
        check(p, payload);
    } else if (kind == "req") {
        p.log("==> req");
        req(p, payload);
    } else if (kind == "accept") {
        p.log("==> accept");
        accept(p, payload);
    } else if (kind == "channels" || kind == "init_ok") {
        p.log(mirn::format("==> %1%", kind));
        link(p, kind, payload);
    } else if (kind == "down") {
        p.log("==> down");
        down(p, payload);
    }
}

void update_pin_table(session_program_ifc_imp &p)
{
    session *s = p.owner();
    if (!s || !s->is_connected())
        return;
    p.log("update_pin_table");
    std::vector<std::pair<std::string, plugin_ref>> pinned;
    std::set<plugin_req_struct> requests;
    std::set<plugin_accept_struct> accepts;
    {
        mirn::rec_lock l(p.lock());
        if (p.closed())
            return;
        for (auto &[name, entry] : p.pin_table) {
            if (entry.sink)
                continue;
            if (!entry.plugin) {
                p.log(mirn::format("sip %1% is null", name));
                continue;
            }
            if (entry.started == 0) {
                entry.started = 1;
                pinned.emplace_back(name, entry.plugin);
            }
            auto rv = p.remote_versions.find(name);
            if (rv == p.remote_versions.end() && !entry.pending)
                continue;
            auto en = p.socket_enable_table.find(name);
            if (en != p.socket_enable_table.end() && !en->second) {
                p.log(mirn::format("sip %1% socket not enabled", name));
                continue;
            }
            entry.pending = false;
            p.socket_enable_table[name] = true;
            session_plugin_ref sp(entry.plugin.raw());
            if (rv != p.remote_versions.end()) {
                const int32_t r = rv->second;
                p.remote_versions.erase(rv);
                plugin_accept_struct a{name, sp.start(), sp.set_remote_version(r) != 0};
                p.log(mirn::format("accepting: %1% (rver:%3% ok: %2%)", name, a.ok, r));
                accepts.insert(a);
                p.plugin_status(name, "accepted");
            } else {
                requests.insert(plugin_req_struct{name, sp.start()});
                p.log(mirn::format("requesting: %1%", name));
                p.plugin_status(name, "requested");
            }
        }
    }
    for (auto &[name, plugin] : pinned) {
        session_plugin_ref sp(plugin.raw());
        if (sp.version() >= 2) {
            p.log(mirn::format("starting: %1%", name));
            sp.started();
        }
    }
    if (!requests.empty()) {
        send(p, "req", negotiation::encode_req(requests));
        p.log("sending requesting");
    }
    if (!accepts.empty()) {
        send(p, "accept", negotiation::encode_accept(accepts));
        p.log("sending accept");
    }
}

void plugin_init(session_program_ifc_imp &p)
{
    if (p.closed())
        return;
    std::vector<plugin_init_impl::factory_entry> factories;
    if (plugin_init_impl *host = plugin::init_impl())
        factories = host->factories();
    session *s = p.owner();
    for (const auto &[name, factory] : factories) {
        {
            mirn::rec_lock l(p.lock());
            if (p.closed())
                break;
            if (p.pin_table.count(name)) {
                p.log(mirn::format("plugin %1% already registered", name));
                continue;
            }
            p.pin_table[name];
            if (!p.allowed.empty() && !p.allowed.count(name)) {
                p.log(mirn::format("plugin %1% not allowed in this session", name));
                continue;
            }
        }
        plugin_ref made;
        try {
            p.log(mirn::format("plugin init: %1%", name));
            plugin_abi::session_plugin_ifc *raw = factory ? factory(&p) : nullptr;
            if (!raw)
                throw mirn::exception::function("plugin_init");
            made = plugin_ref(raw);
            {
                mirn::rec_lock l(p.lock());
                if (p.closed())
                    throw mirn::exception::function("plugin_init");
                auto &entry = p.pin_table[name];
                if (entry.plugin) {
                    p.log(mirn::format("plugin sip %1% is valid", name));
                    throw mirn::exception::function("plugin_init");
                }
                entry.plugin = made;
            }
            if (s && !s->configuration()->get("options.features").empty()) {
                p.log(" checking features ...");
                const std::set<std::string> known = feature_list(name);
                std::set<std::string> unknown;
                for (const auto &[feature, value] : s->features(name)) {
                    (void)value;
                    if (!known.count(feature)) {
                        p.log(mirn::format("unknown feature %1%", feature));
                        unknown.insert(feature);
                    }
                }
                if (!unknown.empty()) {
                    try {
                        if (auto rpc = s->rpc())
                            rpc->co_features_unknown(unknown);
                    } catch (...) {
                    }
                }
            }
            p.log(" initing ...");
            const int32_t level = session_plugin_ref(made.raw()).start();
            if (level != 0) {
                p.log(mirn::format(" my_rver: %1%", level));
                mirn::rec_lock l(p.lock());
                if (!p.closed())
                    p.pin_table[name].pending = true;
            }
            p.plugin_ready(name);
        } catch (...) {
            p.log(" error: " + failure_text(std::current_exception()));
            if (made) {
                try {
                    session_plugin_ref(made.raw()).close();
                } catch (...) {
                }
            }
        }
    }
    update_pin_table(p);
}

} // namespace plugin_negotiation
} // namespace qel_light
