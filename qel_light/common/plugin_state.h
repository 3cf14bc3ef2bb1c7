#pragma once
// The plug-in side's helpers over plugin_abi::state_ifc, compiled into every
// plug-in library and into the host (each its own copy):
// - plugin::state wraps one state interface: native values become views and
//   back, slot results become bools, elements and futures. Every operation
//   holds a temporary reference for the call; an empty helper throws
//   mirn::exception "get".
// - plugin::state_callback_proxy is the base of named-callback handlers: it
//   runs them on its executor (the immediate one unless given) and keeps the
//   names it registered so that it can delete them at once. A handler's
//   failure never escapes: the caller's future gets the exception's
//   description, or "unhandled". The name list has no lock; its owner adds
//   and clears from one thread at a time.
// - plugin::state_counter publishes true at a path from the first start of
//   any instance of one kind to the last stop (atomic shared count).
#include "state_ifc.h"

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/json_element.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace plugin {

using state_ref = mirn_abi::refc_obj<plugin_abi::state_ifc>;

class state {
public:
    state() = default;
    explicit state(plugin_abi::state_ifc *ifc) : m_ifc(ifc) {}
    state(const state &) = default;
    state &operator=(const state &) = default;
    virtual ~state() = default;

    void state_init(plugin_abi::state_ifc *ifc) { m_ifc = state_ref(ifc); }
    plugin_abi::state_ifc *raw() const { return m_ifc.raw(); }
    explicit operator bool() const { return bool(m_ifc); }

    state_ref get_state_ifc(const std::string &name) const;
    std::string get_path() const;

    bool state_set(const std::string &key, const qeljson::element &value, bool notify = true) const;
    bool state_set(const std::string &key, bool value, bool notify = true) const;
    bool state_set(const std::string &key, int value, bool notify = true) const { return state_set(key, (long long)value, notify); }
    bool state_set(const std::string &key, long long value, bool notify = true) const;
    bool state_set(const std::string &key, const std::string &value, bool notify = true) const;
    bool state_set(const std::string &key, const char *value, bool notify = true) const;
    bool state_set(const std::string &key, const std::set<std::string> &value, bool notify = true) const;
    bool state_set(const std::string &key, const qeljson::elementencode &value, bool notify = true) const;

    bool state_get(const std::string &key, qeljson::element &out) const;
    // Simplified values: false when missing or not convertible.
    bool state_get(const std::string &key, std::string &out) const;
    bool state_get(const std::string &key, long long &out) const;
    bool state_get(const std::string &key, std::map<std::string, std::string> &out) const;
    // Null when missing.
    qeljson::element state_get_raw(const std::string &key) const;
    bool state_exists(const std::string &key) const;
    bool state_del(const std::string &key) const;

    bool state_notify_manage(const std::string &key, const mirn_abi::refc_obj<plugin_abi::state_notify_ifc> &sink,
                             bool add, bool initial) const;
    bool state_notify_add(const std::string &key, const mirn_abi::refc_obj<plugin_abi::state_notify_ifc> &sink,
                          bool initial) const
    {
        return state_notify_manage(key, sink, true, initial);
    }
    bool state_notify_del(const std::string &key, const mirn_abi::refc_obj<plugin_abi::state_notify_ifc> &sink) const
    {
        return state_notify_manage(key, sink, false, false);
    }

    bool state_callback_manage(const std::string &name,
                               const mirn_abi::refc_obj<plugin_abi::state_callback_ifc> &handler, bool add) const;
    bool state_callback_del(const std::string &name,
                            const mirn_abi::refc_obj<plugin_abi::state_callback_ifc> &handler) const
    {
        return state_callback_manage(name, handler, false);
    }
    // A new future that the slot completes.
    mirn::fut<qeljson::element> state_callback_invoke(const std::string &name, const qeljson::element &argument,
                                                      bool allow_missing = true) const;
    // Invokes with an object of the map and waits without limit; a failure
    // is raised as mirn::exception.
    qeljson::element state_callback_sync(const std::string &name,
                                         const std::map<std::string, std::string> &argument) const;

    void state_settings_init() const;
    // Asks with *origin (-1 for a null pointer) and writes back where the
    // value came from; null when not found.
    qeljson::element state_settings_get(const std::string &key, plugin_abi::settings_origin *origin = nullptr) const;
    std::string state_settings_get_str(const std::string &key) const;
    bool state_settings_set(const std::string &key, const qeljson::element &value,
                            plugin_abi::settings_origin origin) const;

private:
    state_ref m_ifc;
};

class state_callback_proxy : public plugin_abi::state_callback_ifc, public virtual mirn::refc_obj_class {
public:
    explicit state_callback_proxy(const mirn::executor &executor = mirn::executor());

    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<qeljson::element> argument,
                             mirn::xapi_fut<qeljson::element> *result) override;
    // The concrete handler's synchronous work.
    virtual qeljson::element handle_callback(const std::string &name, const qeljson::element &argument) = 0;
    // Runs handle_callback on the proxy's executor; asynchronous handlers
    // override it.
    virtual mirn::fut<qeljson::element> handle_callback_ex(const std::string &name, const qeljson::element &argument);
    ~state_callback_proxy() override = default;

    // The state the names are registered on.
    void state_init(plugin_abi::state_ifc *ifc) { m_state.state_init(ifc); }
    const plugin::state &get_state() const { return m_state; }
    // False when the registration is refused (a duplicate among others).
    bool state_callback_add(const std::string &name);
    void state_callback_clear();
    // Throws mirn::exception "state_callback_broadcast" for a name not
    // registered here or a refused join.
    void state_callback_broadcast(const std::string &name, const std::string &target);
    const std::vector<std::string> &names() const { return m_names; }

protected:
    // Concrete handlers supply AddRef and Release over this count.
    int32_t add_ref_() { return add_reference(); }
    int32_t release_()
    {
        const int32_t left = drop_reference();
        if (left == 0)
            mirn::refc_obj_default_destroy::destroy(this);
        return left;
    }

private:
    qeljson::element handle_callback_(const std::string &name, const qeljson::element &argument)
    {
        return handle_callback(name, argument);
    }

    plugin::state m_state;
    mirn::executor m_executor;
    std::vector<std::string> m_names;
};

// A proxy with the counting slots filled in, for handlers that need nothing
// more.
class state_callback_handler : public state_callback_proxy {
public:
    using state_callback_proxy::state_callback_proxy;
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
};

class state_counter : public state {
public:
    explicit state_counter(std::atomic<int32_t> *counter) : m_counter(counter) {}
    ~state_counter() override { stop(); }
    state_counter(const state_counter &) = delete;
    state_counter &operator=(const state_counter &) = delete;

    bool start(plugin_abi::state_ifc *parent, const std::string &path);
    void stop();

private:
    std::string m_path;
    std::atomic<int32_t> *m_counter;
};

} // namespace plugin
