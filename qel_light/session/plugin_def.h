#pragma once
// qel_light::plugin_def: one plug-in that the relay server offers for a
// session, as the host keeps it: its properties, its preparation state and,
// once downloaded, its package. Built from the server's listing entry, or
// from a definition file: signed key=value lines, a NUL byte, then the
// package (an LZMA-compressed archive of the plug-in's files).
//
// Trust: a definition is used only when its signature verifies with a key
// the build trusts (mirn::kv_verify_trusted) or, for a "development"
// definition, with a key added through set_test_keys, which only the test
// variant of the program does. The package is checked in memory before any
// of its bytes reaches the disk, and unpacked into a 0700 folder below the
// instance directory.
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
#include <vector>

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
    // From a definition file (`from_file`: `source` is its path) or its
    // bytes; throws when it cannot be read or parsed.
    plugin_def(const std::string &source, bool from_file);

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

    // dir + "/" + full name + "_" + platform + "." + extension
    std::string get_plugin_path(const std::string &dir, const std::string &extension) const;
    // The first path, in ascending order, ending with "lib" (".dylib" when
    // unset); "" when none does.
    std::string get_binary_file(const std::set<std::string> &files) const;
    // The signature over the properties and the package, with the key that
    // "signature_key" chooses among the trusted ones.
    bool verify_sig() const;
    // Reads a definition and checks its signature (and, when
    // `expected_signature` is not empty, that it equals that one); on a
    // signature failure appends the refusal to `error` and gives none.
    static mirn::refc_obj<plugin_def> prepare_plugin_load(const std::string &source, bool from_file,
                                                          const std::string &expected_signature, std::string &error);
    // prepare_plugin_load, then extract_plugin and, when still asked,
    // save_plugin; none on any failure.
    static mirn::refc_obj<plugin_def> prepare_plugin(const std::string &source, bool from_file,
                                                     const string_map &entry, std::string &error, bool save);
    // True when the library is available: found among the extracted
    // records (clearing `save`) or unpacked now.
    bool extract_plugin(bool &save);
    // The store folder does not exist in this host: always throws.
    bool save_plugin();
    // Why this definition cannot be downloaded ("" when it can): a missing
    // "download_ticket", or a "size" that is missing, not a number, 0 or
    // less, or above the cap.
    std::string download_problem() const;

    void set_property(const std::string &key, const std::string &v) { m_properties[key] = v; }
    std::string value(const std::string &key) const;

    Plg_Avail state = plg_none;
    bool preparing = false;
    mirn::netbuf package_buffer;
    std::string error_text;
    int32_t download_result = 0;
    std::string content;
    std::string package;

    // Pacing of a definition whose download could not start or failed: the
    // next attempt waits until retry_at_ms (2 s, doubling to 60 s), and
    // after max_failed_transfers transfers that the relay failed (its own
    // error or a wrong size) the definition is given up.
    static constexpr int64_t first_retry_ms = 2000;
    static constexpr int64_t last_retry_ms = 60000;
    static constexpr int32_t max_failed_transfers = 10;
    int64_t retry_at_ms = 0;
    int64_t retry_delay_ms = 0;
    int64_t retry_woken_ms = 0;
    int32_t failed_transfers = 0;
    void back_off(int64_t now_ms);

    // The process-wide values of the plug-in layer.
    static mirn::rec_mutex *g_plugins_mtx;
    static bool g_use_installed_plugins_only;
    // plugin::startup, then plugin::register_basic_plugins.
    static void startup(mirn::init *library, bool installed_only);
    // The library of an extracted plug-in by full name (empty: none). The
    // package layer fills this through set_library_lookup.
    static std::string library_file(const std::string &full_name);
    static void set_library_lookup(std::string (*lookup)(const std::string &full_name));
    // Further keys a "development" definition may be signed with. Only the
    // test variant of the program sets them; the product never does.
    static void set_test_keys(std::vector<std::string> key_blobs);
    // The largest definition file a download may announce (256 MiB unless
    // set).
    static void set_download_cap(int64_t bytes);
    static int64_t download_cap();
    // The instance directory, below which packages are unpacked; "" (the
    // default) refuses every extraction.
    static void set_loc_instance(const std::string &directory);
    // The plug-in store and the shipped plug-ins: neither exists in this
    // host, so both throw a mirn::exception named after themselves.
    static std::string get_loc_plugins();
    static std::string get_loc_plugins_resource();
    static std::string get_loc_instance();

private:
    string_map m_properties;
};

} // namespace qel_light
