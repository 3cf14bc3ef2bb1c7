#include "plugin_state.h"

#include <mirn-rpt/core/fmt.h>

#include <exception>

namespace plugin {

namespace {

using element = qeljson::element;
using str_view = xapi_in<std::string>;

str_view view(const std::string &s)
{
    return str_view::from(&s);
}

} // namespace

state_ref state::get_state_ifc(const std::string &name) const
{
    state_ref hold = m_ifc.get();
    // The child starts at 0; the handle takes its one reference.
    return state_ref(hold->child(view(name)));
}

std::string state::get_path() const
{
    state_ref hold = m_ifc.get();
    std::string path;
    hold->get_path(xapi_out<std::string>::from(&path));
    return path;
}

bool state::state_set(const std::string &key, const element &value, bool notify) const
{
    state_ref hold = m_ifc.get();
    return hold->set(view(key), xapi_in<element>::from(&value), notify ? 1 : 0) == 0;
}

bool state::state_set(const std::string &key, bool value, bool notify) const
{
    element e;
    e.make_number() = value ? 1 : 0;
    return state_set(key, e, notify);
}

bool state::state_set(const std::string &key, long long value, bool notify) const
{
    element e;
    e.make_number() = value;
    return state_set(key, e, notify);
}

bool state::state_set(const std::string &key, const std::string &value, bool notify) const
{
    element e;
    e.make_string() = value;
    return state_set(key, e, notify);
}

bool state::state_set(const std::string &key, const char *value, bool notify) const
{
    return state_set(key, std::string(value ? value : ""), notify);
}

bool state::state_set(const std::string &key, const std::set<std::string> &value, bool notify) const
{
    element e;
    auto &items = e.make_array();
    for (const std::string &s : value) {
        items.emplace_back();
        items.back().make_string() = s;
    }
    return state_set(key, e, notify);
}

bool state::state_set(const std::string &key, const qeljson::elementencode &value, bool notify) const
{
    return state_set(key, value.value(), notify);
}

bool state::state_get(const std::string &key, element &out) const
{
    state_ref hold = m_ifc.get();
    return hold->get(view(key), xapi_out<element>::from(&out)) == 0;
}

bool state::state_get(const std::string &key, std::string &out) const
{
    element e;
    return state_get(key, e) && qeljson::simplify(&e, out);
}

bool state::state_get(const std::string &key, long long &out) const
{
    element e;
    return state_get(key, e) && qeljson::simplify(&e, out);
}

bool state::state_get(const std::string &key, std::map<std::string, std::string> &out) const
{
    element e;
    return state_get(key, e) && qeljson::simplify(&e, out);
}

element state::state_get_raw(const std::string &key) const
{
    element e;
    if (!state_get(key, e))
        e.reset();
    return e;
}

bool state::state_exists(const std::string &key) const
{
    state_ref hold = m_ifc.get();
    return hold->exists(view(key)) != 0;
}

bool state::state_del(const std::string &key) const
{
    state_ref hold = m_ifc.get();
    return hold->del(view(key)) == 0;
}

bool state::state_notify_manage(const std::string &key, const mirn_abi::refc_obj<plugin_abi::state_notify_ifc> &sink,
                                bool add, bool initial) const
{
    state_ref hold = m_ifc.get();
    return hold->notify_manage(view(key), sink.raw(), add, initial) == 0;
}

bool state::state_callback_manage(const std::string &name,
                                  const mirn_abi::refc_obj<plugin_abi::state_callback_ifc> &handler, bool add) const
{
    state_ref hold = m_ifc.get();
    return hold->callback_manage(view(name), handler.raw(), add, false) == 0;
}

mirn::fut<element> state::state_callback_invoke(const std::string &name, const element &argument,
                                                bool allow_missing) const
{
    state_ref hold = m_ifc.get();
    mirn::fut<element> answer;
    auto x = mirn::xapi_fut<element>::from(answer);
    hold->callback_invoke_ex(view(name), xapi_in<element>::from(&argument), &x, allow_missing);
    x.del();
    return answer;
}

element state::state_callback_sync(const std::string &name, const std::map<std::string, std::string> &argument) const
{
    element arg;
    auto &members = arg.make_object();
    for (const auto &[k, v] : argument)
        members[k].make_string() = v;
    return state_callback_invoke(name, arg, true).sync(-1, false);
}

void state::state_settings_init() const
{
    state_ref hold = m_ifc.get();
    hold->settings_init();
}

element state::state_settings_get(const std::string &key, plugin_abi::settings_origin *origin) const
{
    state_ref hold = m_ifc.get();
    const plugin_abi::settings_origin asked = origin ? *origin : plugin_abi::settings_origin_any;
    plugin_abi::settings_origin found = asked;
    element e;
    if (hold->settings_get(view(key), xapi_out<element>::from(&e), xapi_in<plugin_abi::settings_origin>::from(&asked),
                           xapi_out<plugin_abi::settings_origin>::from(&found)) != 0)
        return element();
    if (origin)
        *origin = found;
    return e;
}

std::string state::state_settings_get_str(const std::string &key) const
{
    state_ref hold = m_ifc.get();
    const plugin_abi::settings_origin asked = plugin_abi::settings_origin_any;
    plugin_abi::settings_origin found = asked;
    std::string text;
    if (hold->settings_get_str(view(key), xapi_out<std::string>::from(&text),
                               xapi_in<plugin_abi::settings_origin>::from(&asked),
                               xapi_out<plugin_abi::settings_origin>::from(&found)) != 0)
        return std::string();
    return text;
}

bool state::state_settings_set(const std::string &key, const element &value, plugin_abi::settings_origin origin) const
{
    state_ref hold = m_ifc.get();
    return hold->settings_set(view(key), xapi_in<element>::from(&value),
                              xapi_in<plugin_abi::settings_origin>::from(&origin)) == 0;
}

// ------------------------------------------------------------ proxy

state_callback_proxy::state_callback_proxy(const mirn::executor &executor)
    : m_executor(executor ? executor : mirn::executor::immediate())
{
}

int32_t state_callback_proxy::state_callback_f(xapi_in<std::string> name, xapi_in<element> argument,
                                               mirn::xapi_fut<element> *result)
{
    if (!result)
        return 0;
    try {
        element arg;
        argument.make(arg);
        const std::string n = name.str();
        mirn::fut<element> answer = handle_callback_ex(n, arg);
        mirn::px(mirn::executor::immediate(), *result, answer);
    } catch (const mirn::exception &e) {
        try {
            result->set_exception(e.description().c_str());
        } catch (...) {
        }
    } catch (...) {
        try {
            result->set_exception("unhandled");
        } catch (...) {
        }
    }
    return 0;
}

mirn::fut<element> state_callback_proxy::handle_callback_ex(const std::string &name, const element &argument)
{
    mirn::refc_obj<state_callback_proxy> self(this);
    return mirn::pcall_(m_executor, [self, name, argument]() -> element {
        try {
            return self.raw()->handle_callback_(name, argument);
        } catch (const mirn::exception &) {
            throw;
        } catch (...) {
            throw mirn::exception("unhandled");
        }
    });
}

bool state_callback_proxy::state_callback_add(const std::string &name)
{
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> me(this);
    try {
        if (!m_state.state_callback_manage(name, me, true))
            return false;
    } catch (...) {
        return false;
    }
    m_names.push_back(name);
    return true;
}

void state_callback_proxy::state_callback_clear()
{
    std::vector<std::string> names;
    names.swap(m_names);
    if (names.empty() || !m_state)
        return;
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> me(this);
    for (const std::string &name : names) {
        try {
            m_state.state_callback_del(name, me);
        } catch (...) {
        }
    }
}

void state_callback_proxy::state_callback_broadcast(const std::string &name, const std::string &target)
{
    bool known = false;
    for (const std::string &n : m_names)
        known = known || n == name;
    if (!known)
        throw mirn::exception::function("state_callback_broadcast");
    state_ref hold = state_ref(m_state.raw());
    if (!hold || hold->broadcast_init(view(name), view(target)) != 0)
        throw mirn::exception::function("state_callback_broadcast");
}

// ------------------------------------------------------------ counter

bool state_counter::start(plugin_abi::state_ifc *parent, const std::string &path)
{
    if (path.empty() || !m_path.empty() || !parent)
        return false;
    state_ref p(parent);
    state_ref c(p->child(view(path)));
    state_init(c.raw());
    m_path = path;
    if (m_counter->fetch_add(1) + 1 == 1)
        state_set(std::string(), true);
    return true;
}

void state_counter::stop()
{
    if (m_path.empty())
        return;
    m_path.clear();
    try {
        if (m_counter->fetch_sub(1) - 1 == 0)
            state_set(std::string(), false);
    } catch (...) {
    }
}

} // namespace plugin
