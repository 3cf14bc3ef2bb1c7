#include "plugins.h"

#include "configuration.h"
#include "configuration_init.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>

namespace qel_light {

plugins::plugins(session *owner) : m_session(owner) {}

plugins::~plugins()
{
    try {
        clear();
    } catch (...) {
        mirn::errlog("qellight").log(0, "BUG: should not throw from clear!");
    }
}

program_ref plugins::current() const { return m_current; }

program_ref plugins::need() const
{
    if (!m_current)
        throw mirn::exception::function("plugins");
    return m_current;
}

void plugins::set_loader(loader_fn loader) { m_loader = std::move(loader); }

void plugins::set_name_queue_cap(size_t bytes)
{
    m_cap = bytes;
    if (m_current) {
        mirn::rec_lock l(m_current->lock());
        m_current->queued_by_name_cap = bytes;
    }
}

void plugins::shutdown(const program_ref &program)
{
    if (program)
        program->shutdown();
}

void plugins::run_loader(const program_ref &program)
{
    if (m_loader && program && !program->closed())
        m_loader(program);
}

void plugins::headless(const program_ref &program)
{
    if (!flag_headless_support.enabled() || !program)
        return;
    std::map<std::string, std::string> main;
    const plugin::state &st = program->state();
    if (!st || !st.state_get("app_on.connect.main", main))
        return;
    auto it = main.find("headless");
    if (it == main.end() || it->second != "true")
        return;
    program->log("setting headless mode");
    {
        mirn::rec_lock l(program->lock());
        program->allowed.insert("sysinfo");
        program->allowed.insert("port_forward");
    }
    st.state_set("headless_mode", true);
    st.state_del("app_on.connect.desktop");
    st.state_set("app_on.connect.desktop.control", "disable");
}

program_ref plugins::make(const std::string &name)
{
    program_ref p(new session_program_ifc_imp(m_session, name));
    {
        mirn::rec_lock l(p->lock());
        p->queued_by_name_cap = m_cap;
    }
    session_program_ifc_imp *raw = p.raw();
    // The proxy's and the download's loader passes run on pool 2. The object
    // keeps this hook, and this manager keeps the object: the hook holds the
    // manager weakly, or neither would ever go.
    std::weak_ptr<plugins> weak = weak_from_this();
    p->schedule_loader = [weak, raw] {
        if (std::shared_ptr<plugins> self = weak.lock()) {
            program_ref keep(raw);
            self->post_pass([keep](plugins &manager) { manager.run_loader(keep); });
        }
    };
    return p;
}

void plugins::post_pass(std::function<void(plugins &)> pass)
{
    // A queued pass may outlive this manager and its session: it holds the
    // session (whose members the pass reaches) and finds the manager at run
    // time, doing nothing once the manager has gone.
    mirn::object<session> owner;
    if (m_session)
        owner = mirn::object<session>(m_session);
    get_executor(ThreadPool::plugins).post([weak = weak_from_this(), owner, pass = std::move(pass)] {
        if (std::shared_ptr<plugins> self = weak.lock())
            pass(*self);
    });
}

void plugins::activate(const program_ref &p)
{
    p->register_handler_proxy(true);
    headless(p);
    m_current = p;
}

void plugins::init(bool)
{
    if (m_bound) {
        headless(m_current);
        return;
    }
    try {
        shutdown(m_current);
    } catch (...) {
    }
    m_current.reset();
    m_bound = true;
    std::string name;
    if (m_session && m_session->configuration())
        name = m_session->configuration()->get("this");
    activate(make(name));
}

void plugins::reconnecting_session()
{
    program_ref old = need();
    program_ref fresh = make(old->session_name());
    try {
        shutdown(old);
    } catch (...) {
    }
    activate(fresh);
    try {
        m_current->state().state_set("plugins", qeljson::element());
    } catch (...) {
    }
    try {
        if (auto ch = m_session->channel())
            ch->send(-1, mirn::netbuf::from_string(std::string("version ") + light_version));
    } catch (...) {
    }
    query_server_plugins();
}

void plugins::clear()
{
    program_ref p = m_current;
    m_current.reset();
    m_bound = false;
    shutdown(p);
}

void plugins::connected()
{
    program_ref p = need();
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> old;
    {
        mirn::rec_lock l(p->lock());
        old = std::move(p->remote_call_hook);
        p->remote_call_hook = mirn_abi::refc_obj<plugin_abi::state_callback_ifc>();
    }
    if (old) {
        try {
            if (auto *proxy = dynamic_cast<plugin::state_callback_proxy *>(old.raw()))
                proxy->state_callback_clear();
        } catch (...) {
        }
        old.reset();
    }
    try {
        p->pending_calls.clean("clearing");
    } catch (...) {
    }
    mirn_abi::refc_obj<remote_call_callbacks> hook(new remote_call_callbacks(p));
    std::vector<std::string> names;
    {
        mirn::rec_lock l(p->lock());
        for (const auto &entry : p->remote_call_handlers)
            names.push_back(entry.first);
    }
    for (const std::string &n : names)
        hook->state_callback_add(n);
    {
        mirn::rec_lock l(p->lock());
        p->remote_call_hook = mirn_abi::refc_obj<plugin_abi::state_callback_ifc>(hook.raw());
    }
    plugin_negotiation::plugin_init(*p.get());
}

void plugins::query_server_plugins()
{
    program_ref p = need();
    post_pass([p](plugins &manager) {
        try {
            manager.query(p);
        } catch (...) {
        }
    });
}

void plugins::query(const program_ref &p)
{
    {
        mirn::rec_lock l(p->lock());
        if (!p->available.empty()) {
            l.unlock();
            run_loader(p);
            return;
        }
    }
    p->log("query plugins start");
    if (plugin_def::g_use_installed_plugins_only)
        p->log("using installed only plugins");
    std::vector<string_map> list;
    if (m_session)
        list = m_session->plugin_list();
    for (string_map entry : list) {
        p->log(mirn::format("got plugin %1%", plugin_def::get_full_name(entry)));
        const std::string name = entry.count("name") ? entry["name"] : std::string();
        const std::set<std::string> channels = plugin_def::channels(entry);
        bool behind_proxy = false;
        {
            mirn::rec_lock l(p->lock());
            for (const std::string &c : channels)
                p->channel_names[c] = name;
        }
        if (!entry.count("auto_start")) {
            const char **nr = plugin_abi::g_not_running_handlers;
            for (; nr && *nr; ++nr)
                behind_proxy = behind_proxy || name == *nr;
            if (!behind_proxy)
                entry["auto_start"] = "true";
        }
        try {
            mirn::refc_obj<plugin_def> def(new plugin_def(entry));
            if (plugin_is_loaded(name))
                def->state = plugin_def::plg_loaded;
            else if (def->is_installed())
                def->state = plugin_def::plg_extracted;
            else if (plugin_def::g_use_installed_plugins_only)
                def->state = plugin_def::plg_invalid;
            bool has_run = false;
            {
                mirn::rec_lock l(p->lock());
                const int32_t key = int32_t(p->available.size());
                p->available[key] = def;
                p->log(mirn::format("  available: %1%", int32_t(def->state)));
                has_run = p->app_run.count(name) > 0;
            }
            if (!has_run) {
                bool run = false;
                for (const std::string &c : channels) {
                    std::string v;
                    if (p->state().state_get("app_run." + c, v) && v == "true")
                        run = true;
                }
                mirn::rec_lock l(p->lock());
                p->app_run[name] = run;
            }
        } catch (...) {
            p->log("failed to add plugin to list");
        }
    }
    {
        mirn::rec_lock l(p->lock());
        p->queried = true;
    }
    p->log("query plugins done");
    plugin_negotiation::handle_message(*p.get(), std::string());
    run_loader(p);
}

void plugins::prepare_download(const mirn::refc_obj<plugin_def> &def)
{
    program_ref p = need();
    const int64_t now = m_session ? m_session->clock_seam().monotonic_ms() : 0;
    std::string given_up;
    {
        mirn::rec_lock l(p->lock());
        const int32_t r = def->download_result;
        if ((r != 1 && r != -1 && r != -2) || def->state != plugin_def::plg_downloading)
            return;
        if (r == 1) {
            def->state = plugin_def::plg_downloaded;
        } else {
            def->download_result = 0;
            def->state = plugin_def::plg_wanted;
            // A broken link resumes as soon as the relay is back; what the
            // relay itself refused (its error, a wrong size) is paced, and
            // given up after a few transfers instead of asked for ever.
            if (r == -2 && def->error_text != "Connection broken" &&
                ++def->failed_transfers >= plugin_def::max_failed_transfers) {
                def->state = plugin_def::plg_invalid;
                given_up = def->error_text;
            } else if (r == -2) {
                def->back_off(now);
            }
        }
    }
    if (def->state == plugin_def::plg_invalid) {
        p->log(mirn::format("giving up %1%: %2%", def->get_full_name(), given_up));
        p->plugin_status(def->get_name(), "invalid");
        try {
            if (p->state())
                p->state().state_set("plugins." + def->get_name() + ".error", given_up);
        } catch (...) {
        }
        return;
    }
    // Also after a failure, so that the wait for the next attempt is armed.
    if (p->schedule_loader)
        p->schedule_loader();
}

void plugins::invoke_callback(const std::string &name, const mirn::netbuf &payload) { need()->invoke(name, payload); }

void plugins::plugins_handle_message(const std::string &text) { plugin_negotiation::handle_message(*need().get(), text); }

void plugins::received_channel(int channel, const mirn::netbuf &data)
{
    plugin_routing::received_channel(*need().get(), channel, data);
}

void plugins::forward_to_deskop(const std::string &text) { plugin_routing::forward_to_deskop(*need().get(), text); }

void plugins::forward_to_sysinfo(const mirn::netbuf &data)
{
    plugin_routing::deliver_by_name(*need().get(), "sysinfo", data);
}

void plugins::forward_to_sysinfo_init(const std::string &text)
{
    program_ref p = need();
    get_executor(ThreadPool::plugins).post([p, text] {
        try {
            plugin_routing::sysinfo_init(*p.get(), text);
        } catch (...) {
        }
    });
}

void plugins::remote_call(const std::string &text) { plugin_routing::remote_call(*need().get(), text); }

bool plugins::plugin_is_loaded(const std::string &name)
{
    plugin_init_impl *host = plugin::init_impl();
    return host && host->plugin_is_loaded(name);
}

} // namespace qel_light
