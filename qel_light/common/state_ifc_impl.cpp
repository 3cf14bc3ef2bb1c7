#include "state_ifc_impl.h"

#include "plugin_counters.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/data/json_dom.h>

namespace qel_light {

namespace {

const mirn::errlog g_log("state_ifc");

using element = qeljson::element;

// Fails the caller's future without letting anything escape: the future may
// already be complete when a handler failed after answering.
void fail_quietly(const state_ifc_impl::result_fut *result, const std::string &text)
{
    try {
        result->set_exception(text.c_str());
    } catch (...) {
    }
}

} // namespace

state_ifc_impl::state_ifc_impl(const std::string &path) : state_ifc_impl(path, nullptr) {}

state_ifc_impl::state_ifc_impl(const std::string &path, std::atomic<bool> *closed)
    : m_path(path), m_config(configuration_simple(path)), m_closed(closed ? closed : &m_own_closed),
      m_registry(&state_callback_ifc_impl::instance())
{
    ++g_state_ifc_count;
}

state_ifc_impl::~state_ifc_impl()
{
    for (auto *names : {&m_exact, &m_wildcard}) {
        const bool wildcard = names == &m_wildcard;
        while (!names->empty()) {
            auto it = names->begin();
            try {
                m_registry->manage(it->first, it->second, *names, false, 0, wildcard);
            } catch (...) {
                // Deleted meanwhile through another object: nothing to undo.
                names->erase(it);
            }
        }
    }
    --g_state_ifc_count;
}

int32_t state_ifc_impl::AddRef()
{
    return m_refs.fetch_add(1) + 1;
}

int32_t state_ifc_impl::Release()
{
    const int32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0)
        destroy();
    return left;
}

void state_ifc_impl::destroy()
{
    delete this;
}

plugin_abi::state_ifc *state_ifc_impl::child(str_in name)
{
    return new state_ifc_impl(qeljson::prefix_path(m_path, name.str()), m_closed);
}

plugin_abi::state_ifc *state_ifc_impl::clone()
{
    return new state_ifc_impl(m_path, m_closed);
}

int32_t state_ifc_impl::set(str_in key, element_in value, int32_t)
{
    const std::string k = key.str();
    if (closed())
        return 1;
    try {
        element v;
        value.make(v);
        m_config->set(k, v);
        return 0;
    } catch (const mirn::exception &e) {
        g_log.log(0, mirn::format("set %1%: %2%", k, e.description()));
    } catch (...) {
        g_log.log(0, mirn::format("set %1% failed", k));
    }
    return 1;
}

int32_t state_ifc_impl::get(str_in key, element_out value)
{
    const std::string k = key.str();
    if (closed())
        return 1;
    try {
        element v;
        if (!m_config->get(k, v))
            return 1;
        value.set(v);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t state_ifc_impl::exists(str_in key)
{
    const std::string k = key.str();
    if (closed())
        return 0;
    try {
        element v;
        return m_config->get(k, v) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t state_ifc_impl::del(str_in key)
{
    const std::string k = key.str();
    if (closed())
        return 1;
    try {
        m_config->erase(k);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t state_ifc_impl::notify_manage(str_in key, plugin_abi::state_notify_ifc *sink, bool add, bool initial)
{
    try {
        const std::string k = key.str();
        if (!sink)
            return 1;
        m_config->notify_manage(k, configuration_i::sink_ref(sink), add, initial);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t state_ifc_impl::callback_manage(str_in name, plugin_abi::state_callback_ifc *handler, bool add)
{
    return callback_manage(name, handler, add, false);
}

int32_t state_ifc_impl::callback_manage(str_in name, plugin_abi::state_callback_ifc *handler, bool add,
                                        bool wildcard)
{
    try {
        const std::string n = name.str();
        if (!handler)
            return 1;
        const std::string full = qeljson::prefix_path(m_path, n);
        m_registry->manage(full, state_callback_ifc_impl::handler_ref(handler), wildcard ? m_wildcard : m_exact, add,
                           full.size() - std::min(n.size(), full.size()), wildcard);
        return 0;
    } catch (...) {
        return 1;
    }
}

void state_ifc_impl::callback_invoke(str_in name, element_in argument, result_fut *result)
{
    callback_invoke_ex(name, argument, result, true);
}

void state_ifc_impl::callback_invoke_ex(str_in name, element_in argument, result_fut *result, bool allow_missing)
{
    if (!result)
        return;
    try {
        const std::string full = qeljson::prefix_path(m_path, name.str());
        m_registry->invoke(full, argument, *result, allow_missing);
    } catch (const mirn::exception &e) {
        fail_quietly(result, e.description());
    } catch (...) {
        fail_quietly(result, "unhandled");
    }
}

int32_t state_ifc_impl::broadcast_init(str_in name, str_in target)
{
    try {
        const std::string full = qeljson::prefix_path(m_path, name.str());
        m_registry->broadcast_init(full, qeljson::prefix_path(target.str(), name.str()));
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t state_ifc_impl::settings_init()
{
    try {
        if (!m_settings) {
            mirn::refc_obj<settings> view(new settings(m_path));
            view->paths_load();
            m_settings = view;
        }
    } catch (const mirn::exception &e) {
        g_log.log(0, mirn::format("settings_init %1%: %2%", m_path, e.description()));
    } catch (...) {
        g_log.log(0, mirn::format("settings_init %1% failed", m_path));
    }
    return 0;
}

int32_t state_ifc_impl::settings_get_str(str_in key, xapi_out<std::string> value, origin_in origin, origin_out found)
{
    const std::string k = key.str();
    if (!m_settings)
        return 1;
    try {
        plugin_abi::settings_origin o = origin.get();
        std::string text;
        if (!m_settings->get(k, text, o))
            return 2;
        value.assign(text);
        found.set(o);
        return 0;
    } catch (...) {
        return 2;
    }
}

int32_t state_ifc_impl::settings_set_str(str_in key, str_in value, origin_in origin)
{
    const std::string k = key.str();
    if (!m_settings)
        return 1;
    try {
        return m_settings->set(k, value.str(), origin.get()) ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

int32_t state_ifc_impl::settings_get(str_in key, element_out value, origin_in origin, origin_out found)
{
    const std::string k = key.str();
    if (!m_settings)
        return 1;
    try {
        plugin_abi::settings_origin o = origin.get();
        element v;
        if (!m_settings->get(k, v, o))
            return 2;
        value.set(v);
        found.set(o);
        return 0;
    } catch (...) {
        return 2;
    }
}

int32_t state_ifc_impl::settings_set(str_in key, element_in value, origin_in origin)
{
    const std::string k = key.str();
    if (!m_settings)
        return 1;
    try {
        element v;
        value.make(v);
        return m_settings->set(k, v, origin.get()) ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

int32_t state_ifc_impl::settings_erase(str_in key, origin_in origin)
{
    const std::string k = key.str();
    if (!m_settings)
        return 1;
    try {
        return m_settings->erase(k, origin.get()) ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

void state_ifc_impl::get_path(xapi_out<std::string> path)
{
    path.assign(m_path);
}

} // namespace qel_light
