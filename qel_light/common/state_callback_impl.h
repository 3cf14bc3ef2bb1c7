#pragma once
// The host's process-wide registry of named callbacks: exact names,
// wildcard (prefix) names, the missing-handler hook and broadcast groups.
//
// Guarantees:
// - An exact name wins over every wildcard. Wildcards match by characters,
//   not by path part ("a.cmd" takes "a.cmdx"): they are scanned in key order,
//   the scan stops at the first key that does not match after one that did,
//   and the last match handles the call.
// - A handler receives the name from where it was registered on.
// - One recursive lock guards the registry and the callers' own-name maps;
//   handlers, the hook and publications run with it released, so a handler
//   may register, delete or invoke callbacks itself.
// - Every registered name is mirrored into the configuration tree under
//   "callbacks" ("." replaced by "_", "*" after a wildcard).
// - A broadcast gathers the values of its members in completion order into
//   one array; members that fail are left out. A group without members
//   answers "no handler".
#include "state_callback_ifc.h"

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/lock.h>

#include <map>
#include <string>

// Set by an embedding host: the handler of names nobody registered.
extern plugin_abi::state_callback_ifc *g_plugin_abi_impl_missing_handler;

namespace qel_light {

class state_callback_ifc_impl {
public:
    using handler_ref = mirn_abi::refc_obj<plugin_abi::state_callback_ifc>;
    // The names one state object registered, for its clean-up.
    using own_names = std::map<std::string, handler_ref>;

    static state_callback_ifc_impl &instance();

    // Adds or deletes `full_name`; `name_pos` is where the registered name
    // begins in it. Throws mirn::exception "manage" on a duplicate add, on a
    // delete of an unknown name or with another handler.
    void manage(const std::string &full_name, const handler_ref &handler, own_names &own, bool add,
                size_t name_pos, bool wildcard);
    // Calls the handler of `full_name`, else the hook when allowed, else
    // fails `result` with "no handler". A handler's failure is logged and
    // thrown on to the caller.
    void invoke(const std::string &full_name, xapi_in<qeljson::element> argument,
                const mirn::xapi_fut<qeljson::element> &result, bool allow_missing);
    // Makes the exact name `member` a member of the group `group`: invoking
    // any member then calls every member. Throws "broadcast_init" when the
    // member is not an exact name or is already in the group.
    void broadcast_init(const std::string &member, const std::string &group);

    // Published key of a name.
    static std::string published_key(const std::string &full_name, bool wildcard);

private:
    struct entry {
        handler_ref handler;
        size_t name_pos = 0;
        std::string link;
    };
    class broadcast_proxy;
    friend class broadcast_proxy;

    static void publish(const std::string &full_name, bool wildcard, bool add);

    mirn::rec_mutex m_lock;
    std::map<std::string, entry, std::less<>> m_exact;
    // Looked up by parts of a name without copying them.
    std::map<std::string, entry, std::less<>> m_wildcard;
    std::map<std::string, std::map<std::string, entry>> m_groups;
};

} // namespace qel_light
