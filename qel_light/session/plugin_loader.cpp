#include "plugin_loader.h"

#include "plugins.h"
#include "session.h"
#include "session_program.h"

#include <qel_light/common/plugin_counters.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>

#include <chrono>
#include <map>
#include <set>

namespace qel_light {

namespace {

const mirn::errlog g_prepare_log("prepare_libs");
const mirn::errlog g_load_log("plugin_lib_load");

// Process-wide; only the plug-in executor touches them.
std::map<std::string, std::shared_ptr<plugin_loader::library>> &loaded_libraries()
{
    static auto *t = new std::map<std::string, std::shared_ptr<plugin_loader::library>>;
    return *t;
}
std::set<std::string> &loaded_names()
{
    static auto *t = new std::set<std::string>;
    return *t;
}

session_clock &default_clock()
{
    static session_clock clock;
    return clock;
}

session_clock &clock_of(const session_program_ifc_imp &p)
{
    return p.owner() ? p.owner()->clock_seam() : default_clock();
}

} // namespace

const char *plugin_status_text(int32_t state)
{
    switch (state) {
    case plugin_def::plg_wanted:
    case plugin_def::plg_preparing:
    case plugin_def::plg_downloading:
    case plugin_def::plg_downloaded:
        return "downloading";
    case plugin_def::plg_extracted:
        return "extracted";
    case plugin_def::plg_loaded:
        return "loaded";
    case plugin_def::plg_invalid:
        return "invalid";
    default:
        return "";
    }
}

plugin_loader::plugin_loader(seams s) : m_seams(std::move(s))
{
    if (!m_seams.post)
        m_seams.post = [](std::function<void()> t) { get_executor(ThreadPool::plugins).post(std::move(t)); };
    if (!m_seams.post_commands)
        m_seams.post_commands = [](std::function<void()> t) { get_executor(ThreadPool::commands).post(std::move(t)); };
    if (!m_seams.open)
        m_seams.open = [](const std::string &path) {
            mirn::refc_obj<plugin::plugin_lib> lib(new plugin::plugin_lib(path));
            library out;
            out.entry = lib->entry();
            out.keep = std::make_shared<mirn::refc_obj<plugin::plugin_lib>>(lib);
            return out;
        };
}

bool plugin_loader::library_loaded(const std::string &full_name) { return loaded_libraries().count(full_name) > 0; }

void plugin_loader::forget_loaded()
{
    loaded_libraries().clear();
    loaded_names().clear();
}

void plugin_loader::schedule_pass(const program_ref &program)
{
    m_seams.post([this, program] {
        try {
            plugin_lib_load(program);
        } catch (...) {
        }
    });
}

void plugin_loader::wake_later(const program_ref &program, const def_ref &def, int64_t now)
{
    // One timer per retry time, however many passes see the wait.
    if (def->retry_woken_ms == def->retry_at_ms)
        return;
    def->retry_woken_ms = def->retry_at_ms;
    const int64_t delay = def->retry_at_ms - now;
    auto task = [this, program] {
        try {
            plugin_lib_load(program);
        } catch (...) {
        }
    };
    if (m_seams.run_after) {
        m_seams.run_after(delay, task);
        return;
    }
    int64_t id = 0;
    clock_of(*program.get()).run_after(&id, delay, get_executor(ThreadPool::plugins), task);
}

void plugin_loader::plugin_lib_load(const program_ref &program)
{
    session_program_ifc_imp &p = *program.get();
    if (p.closed())
        return;
    g_plugin_prepare_count.fetch_add(1);
    const int64_t now = m_seams.now_ms ? m_seams.now_ms() : clock_of(p).monotonic_ms();

    std::map<int32_t, def_ref> defs;
    std::map<std::string, bool> app_run;
    bool turn_free = true;
    {
        mirn::rec_lock l(p.lock());
        for (const auto &[key, def] : p.available)
            if (def->state == plugin_def::plg_preparing || def->state == plugin_def::plg_downloading)
                turn_free = false;
        defs = p.available;
        app_run = p.app_run;
    }
    auto runs = [&](const std::string &name) {
        auto it = app_run.find(name);
        return it != app_run.end() && it->second;
    };

    bool changed = false;
    for (const auto &entry : defs) {
        // A named copy, not a structured binding: the posted steps below
        // capture it, which clang does not allow of a binding.
        const auto &def = entry.second;
        const std::string name = def->get_name();
        switch (def->state) {
        case plugin_def::plg_none:
            if (!def->auto_dl() && !runs(name))
                break;
            def->state = plugin_def::plg_wanted;
            p.plugin_status(name, plugin_status_text(def->state));
            changed = true;
            break;
        case plugin_def::plg_wanted: {
            if (!turn_free)
                break;
            if (def->retry_at_ms > now) {
                wake_later(program, def, now);
                break;
            }
            bool same_named = false;
            {
                mirn::rec_lock l(p.lock());
                for (const auto &[k, other] : p.available)
                    if (other.get() != def.get() && other->get_name() == name &&
                        other->state >= plugin_def::plg_preparing && other->state <= plugin_def::plg_loaded)
                        same_named = true;
            }
            if (same_named)
                break;
            def->state = plugin_def::plg_preparing;
            p.plugin_status(name, plugin_status_text(def->state));
            changed = true;
            turn_free = false;
            break;
        }
        case plugin_def::plg_preparing:
        case plugin_def::plg_downloaded: {
            if (def->preparing)
                break;
            def->preparing = true;
            auto record = std::make_shared<prep_record>();
            m_seams.post([this, def, record] { prepare(def, *record); });
            m_seams.post([this, program, def, record] {
                try {
                    complete(program, def, *record);
                } catch (...) {
                }
            });
            break;
        }
        case plugin_def::plg_extracted:
            if (!def->auto_start() && !runs(name))
                break;
            changed = load(program, def) || changed;
            break;
        default:
            break;
        }
    }
    if (changed)
        schedule_pass(program);
}

void plugin_loader::prepare(const def_ref &def, prep_record &record)
{
    try {
        if (def->download_result == 1) {
            record.prepared = plugin_def::prepare_plugin(def->package_buffer.to_string(), false, def->get_info(),
                                                         record.error, true);
        } else if (def->download_result == 0) {
            // Neither folder exists in this host, so both lookups throw and
            // the definition goes on to a download.
            try {
                record.prepared = plugin_def::prepare_plugin(
                    def->get_plugin_path(plugin_def::get_loc_plugins_resource(), "plugin"), true, def->get_info(),
                    record.error, true);
            } catch (...) {
            }
            if (!record.prepared) {
                try {
                    record.prepared = plugin_def::prepare_plugin(
                        def->get_plugin_path(plugin_def::get_loc_plugins(), "plugin"), true, def->get_info(),
                        record.error, false);
                } catch (...) {
                }
            }
        } else {
            record.error = def->error_text;
        }
    } catch (...) {
    }
}

void plugin_loader::complete(const program_ref &program, const def_ref &def, prep_record &record)
{
    session_program_ifc_imp &p = *program.get();
    if (p.closed())
        return;
    def->preparing = false;
    const std::string full = def->get_full_name();
    if (record.prepared && record.prepared->state == plugin_def::plg_extracted) {
        g_prepare_log.log(0, mirn::format("prepared lib %1%", full));
        mirn::rec_lock l(p.lock());
        def->update_def(*record.prepared.get());
    } else if (def->download_result == -2) {
        def->state = plugin_def::plg_wanted;
        g_prepare_log.log(0, mirn::format("retrying %1%", full));
    } else if (def->download_result != 0) {
        g_prepare_log.log(0, mirn::format("unable to extract plugin %1%", full));
        def->state = plugin_def::plg_invalid;
    } else if (def->state == plugin_def::plg_preparing) {
        const std::string problem = def->download_problem();
        if (!problem.empty()) {
            // Asking the relay would only repeat the same refusal for ever.
            g_prepare_log.log(0, mirn::format("cannot download %1%: %2%", full, problem));
            record.error = problem;
            def->state = plugin_def::plg_invalid;
        } else {
            def->state = plugin_def::plg_downloading;
            g_prepare_log.log(0, mirn::format("starting plugin transfer %1%", full));
            try {
                if (m_seams.start_download)
                    m_seams.start_download(def);
                else if (p.owner())
                    p.owner()->start_download(def);
                else
                    throw mirn::exception::function("start_download");
            } catch (...) {
                g_prepare_log.log(0, mirn::format("retrying2 %1%", full));
                if (def->state == plugin_def::plg_downloading) {
                    def->state = plugin_def::plg_wanted;
                    def->back_off(m_seams.now_ms ? m_seams.now_ms() : clock_of(p).monotonic_ms());
                }
            }
        }
    } else {
        g_prepare_log.log(0, mirn::format("ignoring plugin transfer %1%", full));
    }
    const std::string name = def->get_name();
    p.plugin_status(name, plugin_status_text(def->state));
    if (!record.error.empty()) {
        try {
            if (p.state())
                p.state().state_set("plugins." + name + ".error", record.error);
        } catch (...) {
        }
    }
    plugin_lib_load(program);
}

bool plugin_loader::load(const program_ref &program, const def_ref &def)
{
    session_program_ifc_imp &p = *program.get();
    const std::string name = def->get_name();
    const std::string full = def->get_full_name();
    if (loaded_libraries().count(full) || loaded_names().count(name)) {
        def->state = plugin_def::plg_loaded;
        return true;
    }
    const std::string file = plugin_def::library_file(full);
    g_load_log.log(0, mirn::format("trying to load %1%(%2%) lib:%3%", name, def->value("version"), file));
    std::shared_ptr<library> lib;
    try {
        lib = std::make_shared<library>(m_seams.open(file));
    } catch (const mirn::exception &e) {
        g_load_log.log(0, mirn::format("failed to load lib: %1%", e.description()));
        def->state = plugin_def::plg_invalid;
        return true;
    } catch (...) {
        g_load_log.log(0, "failed to load lib error:");
        def->state = plugin_def::plg_invalid;
        return true;
    }
    loaded_libraries()[full] = lib;
    loaded_names().insert(name);
    def->state = plugin_def::plg_loaded;
    g_load_log.log(0, mirn::format("calling init %1%", file));
    bool ok = false;
    try {
        ok = lib->entry && lib->entry(plugin_abi::g_init_ifc) == 0;
    } catch (...) {
    }
    if (!ok) {
        g_load_log.log(0, "failed to init lib");
        def->state = plugin_def::plg_invalid;
        loaded_libraries().erase(full);
        loaded_names().erase(name);
        return true;
    }
    g_load_log.log(0, "done");
    p.plugin_status(name, plugin_status_text(def->state));
    m_seams.post_commands([program] {
        try {
            plugin_negotiation::plugin_init(*program.get());
        } catch (...) {
        }
    });
    return true;
}

} // namespace qel_light
