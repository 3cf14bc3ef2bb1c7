#pragma once
// qel_light::plugin_def: one plug-in that the relay server offers for a
// session, as the host keeps it: its properties, its preparation state and,
// once downloaded, its package. Built here from the server's listing entry;
// the definition file and its package are read by the package layer.
//
// Counted (mirn::refc_obj); shared by the session's list of available
// plug-ins and the tasks that prepare it. Its fields are written by the
// task that holds it, and merged under the session program lock.
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace mirn {
class init;
}

namespace qel_light {

class plugin_def : public mirn::refc_obj_class {
public:
    using string_map = std::map<std::string, std::string>;

    enum Plg_Avail : int32_t {
        plg_none = 0,        // listed; nothing decided yet
        plg_wanted = 1,      // to be prepared
        plg_preparing = 2,   // holds the session's one preparation slot
        plg_downloading = 3, // its definition file is being downloaded
        plg_downloaded = 4,  // downloaded; preparation runs again
        plg_extracted = 5,   // extracted, library file known
        plg_loaded = 6,      // a plug-in of this name is registered with the host
        plg_invalid = 7,     // not usable in this session
    };

    // From a listing entry: "auto_start" "true" implies "auto_dl" "true".
    explicit plugin_def(const string_map &entry);

    std::string get_name() const { return value("name"); }
    std::string get_platform() const { return value("platform"); }
    string_map get_info() const { return m_properties; }
    // name + "_" + version, every "." then turned into "_".
    static std::string get_full_name(const string_map &properties);
    std::string get_full_name() const { return get_full_name(m_properties); }
    // The "channels" value split at ",", or the name when that gives none.
    static std::set<std::string> channels(const string_map &properties);
    std::set<std::string> channels() const { return channels(m_properties); }
    bool auto_start() const { return value("auto_start") == "true"; }
    bool auto_dl() const { return value("auto_dl") == "true"; }
    // Already available to this process; this host ships no plug-ins, so
    // only a plug-in extracted earlier counts.
    bool is_installed();
    // Adds the other's missing properties, its "auto_start" "true", and
    // takes its package and state.
    void update_def(const plugin_def &other);

    void set_property(const std::string &key, const std::string &v) { m_properties[key] = v; }
    std::string value(const std::string &key) const;

    Plg_Avail state = plg_none;
    bool preparing = false;
    mirn::netbuf package_buffer;
    std::string error_text;
    int32_t download_result = 0;
    std::string content;
    std::string package;

    // The process-wide values of the plug-in layer.
    static mirn::rec_mutex *g_plugins_mtx;
    static bool g_use_installed_plugins_only;
    // plugin::startup, then plugin::register_basic_plugins.
    static void startup(mirn::init *library, bool installed_only);
    // The library of an extracted plug-in by full name (empty: none). The
    // package layer fills this through set_library_lookup.
    static std::string library_file(const std::string &full_name);
    static void set_library_lookup(std::string (*lookup)(const std::string &full_name));

private:
    string_map m_properties;
};

} // namespace qel_light
