#pragma once
// qel_light::settings: the view through which plug-ins read and write the
// settings they declared, each value looked up in nine origins (defaults,
// an ini configuration, the system and the user store, the command line's
// event options, the session's features and three spare roots).
//
// Guarantees:
// - Items are registered once per process (startup, then schema_add from
//   each plug-in's description); a registered item never changes and is
//   never freed, so lookups hand it out after the registry lock is dropped.
// - A read with origin -1 takes the origin of highest precedence that holds
//   a value (8 or 7 down to 0) and reports it. Every value that enters an
//   origin is first brought to the item's type.
// - The stores are written only in their own forms: the product's connect
//   options through the relay layer's stored connect options (protected
//   values owner-only), other values as the store's value files. A write the
//   store refuses (the system store written by a user, a full disk) makes
//   set or erase answer false and announce nothing.
// - Every successful set or erase is announced as "settings.changed." + key
//   through the announce hook, on the caller's thread, with no lock held.
// - Failures are false results with a log line, never exceptions.
// - The registry and the connect-option cache each have a recursive lock;
//   tree and store access run under their own locks. A view's roots are
//   written only by paths_load and paths_clear, before the view is shared.
#include "configuration.h"

#include <qel_light/common/settings_origin.h>

#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/json_element.h>

#include <functional>
#include <string>
#include <vector>

namespace qel_light {

class settings : public virtual mirn::refc_obj_class {
public:
    // Once, from the plug-in host's start-up, with the view rooted at the
    // empty path. A later call starts the registry and cache afresh (tests).
    static void startup(configuration_ref root);
    // The items of one class ("settings", "features", "connect_options").
    static void schema_add(const std::string &plugin, const qeljson::element &description,
                           const std::string &class_name);
    // The three classes, in that order.
    static void schema_add(const std::string &plugin, const qeljson::element &description);
    // Replaces entry `origin` of the view's "settings.paths" array.
    static void path_set(const configuration_ref &view, plugin_abi::settings_origin origin, const std::string &root);

    // Called with "settings.changed." + key after each successful write or
    // erase; the host routes it to the named callbacks. Null: nobody hears.
    using announce_hook = std::function<void(const std::string &callback_name)>;
    static void set_announce_hook(announce_hook hook);

    // A view with nine empty roots.
    explicit settings(const std::string &path);

    void paths_load();
    void paths_clear();
    const std::vector<std::string> &roots() const { return m_roots; }
    const std::string &path() const { return m_path; }

    // origin in: -1 to search, 0 to 8 for one; out: where the value came from.
    bool get(const std::string &key, qeljson::element &out, plugin_abi::settings_origin &origin);
    // The value's canonical text.
    bool get(const std::string &key, std::string &out, plugin_abi::settings_origin &origin);
    // The text is first turned into the item's type.
    bool set(const std::string &key, const std::string &value, plugin_abi::settings_origin origin);
    bool set(const std::string &key, const qeljson::element &value, plugin_abi::settings_origin origin);
    bool erase(const std::string &key, plugin_abi::settings_origin origin);

    // The default roots of the process, index = origin.
    static std::vector<std::string> default_roots();

private:
    friend struct settings_access;
    std::vector<std::string> m_roots;
    std::string m_path;
};

} // namespace qel_light
