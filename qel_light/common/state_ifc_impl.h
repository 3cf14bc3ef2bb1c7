#pragma once
// qel_light::state_ifc_impl: the host's plugin_abi::state_ifc, one path of
// the process configuration tree with its named callbacks and, once
// settings_init has run, its own settings view.
//
// Guarantees:
// - Objects made by child and clone share the closed flag of the root they
//   descend from; a closed family refuses set, get and del (1) and answers
//   0 to exists. Nothing in the host closes a tree yet.
// - The names registered through an object are deleted from the callback
//   registry when its last reference goes; a name deleted meanwhile through
//   another object is skipped and nothing escapes the destruction.
// - Every object counts in g_state_ifc_count while it lives.
// - No slot lets an exception escape: registration slots answer 1, the
//   tree slots answer 1 for a value they cannot rebuild, and a failed
//   callback invocation fails the caller's future.
// - No lock of its own: the tree, the settings model and the registry lock
//   themselves; settings_init runs before the object is shared.
#include "state_callback_impl.h"
#include "state_ifc.h"

#include <qel_light/session/configuration.h>
#include <qel_light/session/settings.h>

#include <atomic>
#include <string>

namespace qel_light {

class state_ifc_impl final : public plugin_abi::state_ifc {
public:
    // A root (closed flag of its own) at `path`, count 0.
    explicit state_ifc_impl(const std::string &path);

    int32_t AddRef() override;
    int32_t Release() override;
    int32_t version() override { return interface_version; }
    state_ifc *child(str_in name) override;
    state_ifc *clone() override;
    int32_t set(str_in key, element_in value, int32_t flags) override;
    int32_t get(str_in key, element_out value) override;
    int32_t exists(str_in key) override;
    int32_t del(str_in key) override;
    int32_t notify_manage(str_in key, plugin_abi::state_notify_ifc *sink, bool add, bool initial) override;
    int32_t callback_manage(str_in name, plugin_abi::state_callback_ifc *handler, bool add) override;
    void callback_invoke(str_in name, element_in argument, result_fut *result) override;
    int32_t callback_manage(str_in name, plugin_abi::state_callback_ifc *handler, bool add, bool wildcard) override;
    int32_t settings_init() override;
    int32_t settings_get_str(str_in key, xapi_out<std::string> value, origin_in origin, origin_out found) override;
    int32_t settings_set_str(str_in key, str_in value, origin_in origin) override;
    int32_t settings_get(str_in key, element_out value, origin_in origin, origin_out found) override;
    int32_t settings_set(str_in key, element_in value, origin_in origin) override;
    int32_t settings_erase(str_in key, origin_in origin) override;
    void callback_invoke_ex(str_in name, element_in argument, result_fut *result, bool allow_missing) override;
    int32_t broadcast_init(str_in name, str_in target) override;
    void destroy() override;
    void get_path(xapi_out<std::string> path) override;

    // Closes the whole family (tests; nothing else closes a tree).
    void close_family() { *m_closed = true; }

    ~state_ifc_impl() override;

private:
    state_ifc_impl(const std::string &path, std::atomic<bool> *closed);
    bool closed() const { return m_closed->load(); }

    std::atomic<int32_t> m_refs{0};
    std::string m_path;
    configuration_ref m_config;
    std::atomic<bool> *m_closed;
    std::atomic<bool> m_own_closed{false};
    state_callback_ifc_impl *m_registry;
    state_callback_ifc_impl::own_names m_exact;
    state_callback_ifc_impl::own_names m_wildcard;
    mirn::refc_obj<settings> m_settings;
};

} // namespace qel_light
