#pragma once
// qel_light::configuration_i: a counted view, rooted at a path, of the one
// configuration tree of the process, which holds every setting and every
// piece of run-time state of the session host.
//
// Guarantees:
// - Every view addresses the same tree: a value written at "app_args" through
//   the view rooted at "config" is the value the empty-rooted view reads at
//   "config.app_args". Keys are dotted paths below the root; a last part
//   "name[]" appends a new item to the array "name" (and names its last item
//   in a read).
// - Every tree access holds the tree's recursive lock for its duration. A
//   view's own lock guards only its table of notification bridges and is
//   never held while the view calls the tree, so a sink called back while the
//   tree is locked may use any view, this one included.
// - Reads never fail: a key that does not resolve reads as absent. Setting
//   the null element removes the key; erasing a missing key changes nothing.
//   A write the tree refuses (an array index past its bound) throws
//   mirn::exception and changes nothing.
// - notify_manage keeps one bridge per sink per view, whatever number of keys
//   the sink watches; mistakes (a repeated sink and key, removing a pair
//   never added) are logged and ignored, and it never throws. close(), which
//   the destructor calls, leaves no subscription of the view in the tree.
#include "../common/abi_refc.h"
#include "../common/state_notify_ifc.h"

#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qel_light {

class configuration_i : public virtual mirn::refc_obj_class {
public:
    using string_map = std::map<std::string, std::string>;
    using sink_ref = mirn_abi::refc_obj<plugin_abi::state_notify_ifc>;

    // A copy of the value; false when the key is absent.
    virtual bool get(const std::string &key, qeljson::element &out) = 0;
    // Members of an object or items of an array; 0 for anything else.
    virtual uint32_t count(const std::string &key) = 0;
    virtual void set(const std::string &key, const qeljson::element &value) = 0;
    virtual void erase(const std::string &key) = 0;
    // The absolute path of a key of this view.
    virtual std::string prefix_path(const std::string &key) = 0;
    // add: subscribe the sink to the key (with `initial`, called at once when
    // the key holds a value); !add: unsubscribe it from the key.
    virtual void notify_manage(const std::string &key, const sink_ref &sink, bool add, bool initial) = 0;
    virtual void close() = 0;

    // The text of a string (or binary) value; "" for anything else.
    std::string get(const std::string &key);
    // The string members of an object; other members skipped.
    string_map get_map(const std::string &key);
    // The string items of an array, in order; other items skipped.
    std::vector<std::string> get_vector(const std::string &key);
    void set(const std::string &key, const std::string &value);
    void set(const std::string &key, const char *value) { set(key, std::string(value)); }
    void set_map(const std::string &key, const string_map &map);
    void set_vector(const std::string &key, const std::vector<std::string> &items);
    // Sets every entry of the map below the prefix, in key order; members of
    // the prefix that the map does not name stay.
    void append(const std::string &prefix, const string_map &map);
};

using configuration_ref = mirn::refc_obj<configuration_i>;

// A new view (count 1 in the handle) at `root` over the process tree, which
// the first call creates.
configuration_ref configuration_simple(const std::string &root);

// Test seam: the process tree is replaced by a fresh empty one; views made
// before keep the tree they were made on.
void configuration_reset_tree();

} // namespace qel_light
