#include "plugin_def.h"

#include "plugin_extracted.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/kv_keys.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace qel_light {

namespace {
std::atomic<std::string (*)(const std::string &)> g_library_lookup{nullptr};
std::atomic<int64_t> g_download_cap{256ll * 1024 * 1024};

std::mutex &seam_mutex()
{
    static std::mutex m;
    return m;
}
std::vector<std::string> &test_keys()
{
    static std::vector<std::string> keys;
    return keys;
}
std::string &loc_instance()
{
    static std::string dir;
    return dir;
}

const mirn::errlog g_def_log("plugin_def");

// A folder of this user's alone, made when missing; refuses a link, a
// non-folder or a folder of another user in its place.
void own_private_folder(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw mirn::exception::function("extract_plugin");
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw mirn::exception::function("extract_plugin");
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        throw mirn::exception::function("extract_plugin");
}
} // namespace

plugin_def::plugin_def(const std::string &source, bool from_file)
{
    if (from_file)
        mirn::get_file(content, source);
    else
        content = source;
    mirn::kv_load_content(content, m_properties, &package);
}

plugin_def::plugin_def(const string_map &entry) : m_properties(entry)
{
    if (auto_start())
        m_properties["auto_dl"] = "true";
}

std::string plugin_def::value(const std::string &key) const
{
    auto it = m_properties.find(key);
    return it == m_properties.end() ? std::string() : it->second;
}

std::string plugin_def::get_full_name(const string_map &properties)
{
    auto get = [&](const char *k) {
        auto it = properties.find(k);
        return it == properties.end() ? std::string() : it->second;
    };
    std::string out = get("name") + "_" + get("version");
    for (char &c : out)
        if (c == '.')
            c = '_';
    return out;
}

std::set<std::string> plugin_def::channels(const string_map &properties)
{
    std::set<std::string> out;
    auto it = properties.find("channels");
    if (it != properties.end())
        for (const std::string &part : split_string(it->second, ","))
            if (!part.empty())
                out.insert(part);
    if (out.empty()) {
        auto name = properties.find("name");
        out.insert(name == properties.end() ? std::string() : name->second);
    }
    return out;
}

std::string plugin_def::library_file(const std::string &full_name)
{
    auto lookup = g_library_lookup.load();
    return lookup ? lookup(full_name) : plugin_extracted::library_file(full_name);
}

void plugin_def::set_library_lookup(std::string (*lookup)(const std::string &)) { g_library_lookup.store(lookup); }

void plugin_def::set_test_keys(std::vector<std::string> key_blobs)
{
    std::lock_guard<std::mutex> l(seam_mutex());
    test_keys() = std::move(key_blobs);
}

void plugin_def::set_download_cap(int64_t bytes) { g_download_cap.store(bytes); }
int64_t plugin_def::download_cap() { return g_download_cap.load(); }

void plugin_def::set_loc_instance(const std::string &directory)
{
    std::lock_guard<std::mutex> l(seam_mutex());
    loc_instance() = directory;
}

std::string plugin_def::get_loc_instance()
{
    std::lock_guard<std::mutex> l(seam_mutex());
    if (loc_instance().empty())
        throw mirn::exception::function("get_loc_instance");
    return loc_instance();
}

std::string plugin_def::get_plugin_path(const std::string &dir, const std::string &extension) const
{
    return dir + "/" + get_full_name() + "_" + get_platform() + "." + extension;
}

std::string plugin_def::get_binary_file(const std::set<std::string> &files) const
{
    std::string ending = value("lib");
    if (ending.empty())
        ending = ".dylib";
    for (const std::string &f : files)
        if (f.size() >= ending.size() && f.compare(f.size() - ending.size(), ending.size(), ending) == 0)
            return f;
    return std::string();
}

bool plugin_def::verify_sig() const
{
    if (mirn::kv_verify_trusted(m_properties, &package))
        return true;
    if (mirn::kv_verify_get_key(m_properties) != 1)
        return false;
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> l(seam_mutex());
        keys = test_keys();
    }
    for (const std::string &key : keys)
        if (mirn::kv_verify(key, m_properties, &package))
            return true;
    return false;
}

mirn::refc_obj<plugin_def> plugin_def::prepare_plugin_load(const std::string &source, bool from_file,
                                                           const std::string &expected_signature, std::string &error)
{
    g_def_log.log(0, mirn::format("trying to prepare plugin: %1%", from_file ? source : std::string("buffer")));
    mirn::refc_obj<plugin_def> def;
    try {
        def = mirn::refc_obj<plugin_def>(new plugin_def(source, from_file));
    } catch (...) {
        return mirn::refc_obj<plugin_def>();
    }
    const std::string quoted = "Plugin \"" + def->get_full_name() + "\"";
    if (!expected_signature.empty() && def->value("signature") != expected_signature) {
        error += quoted + " not used due to mismatch in signature.\r\n";
        return mirn::refc_obj<plugin_def>();
    }
    if (!def->verify_sig()) {
        error += quoted + " not used due to invalid signature.\r\n";
        return mirn::refc_obj<plugin_def>();
    }
    return def;
}

mirn::refc_obj<plugin_def> plugin_def::prepare_plugin(const std::string &source, bool from_file,
                                                      const string_map &entry, std::string &error, bool save)
{
    std::string expected;
    if (!from_file) {
        auto it = entry.find("signature");
        if (it != entry.end())
            expected = it->second;
    }
    mirn::refc_obj<plugin_def> def = prepare_plugin_load(source, from_file, expected, error);
    if (!def)
        return def;
    if (!def->extract_plugin(save))
        return mirn::refc_obj<plugin_def>();
    // This host has no store folder, so a save always fails; the unpacked
    // build is registered already and stays usable for this process, so the
    // failure only costs the copy for later runs.
    if (save) {
        try {
            def->save_plugin();
        } catch (const mirn::exception &e) {
            g_def_log.log(0, mirn::format("not saved %1%: %2%", def->get_full_name(), e.description()));
        }
    }
    return def;
}

bool plugin_def::extract_plugin(bool &save)
{
    const std::string full = get_full_name();
    if (!library_file(full).empty()) {
        state = plg_extracted;
        save = false;
        return true;
    }
    std::set<std::string> files;
    std::unique_ptr<mirn::lock_directory> lock;
    try {
        const std::string folder = get_loc_instance() + "/plugins";
        own_private_folder(folder);
        own_private_folder(folder + "/" + full);
        lock.reset(mirn::extract_lz_files_ex(folder + "/" + full, package, &files));
    } catch (const mirn::exception &e) {
        g_def_log.log(0, mirn::format("cannot extract %1%: %2%", full, e.description()));
        return false;
    }
    if (!lock)
        return false;
    ::chmod(lock->path.c_str(), 0700);
    state = plg_invalid;
    const std::string library = get_binary_file(files);
    if (library.empty())
        return false;
    state = plg_extracted;
    plugin_extracted::add_extracted(full, library, std::move(files), std::move(lock));
    return true;
}

std::string plugin_def::get_loc_plugins() { throw mirn::exception::function("get_loc_plugins"); }

std::string plugin_def::get_loc_plugins_resource() { throw mirn::exception::function("get_loc_plugins_resource"); }

bool plugin_def::save_plugin()
{
    mirn::put_file(get_plugin_path(get_loc_plugins(), "plugin"), content);
    return true;
}

std::string plugin_def::download_problem() const
{
    if (value("download_ticket").empty())
        return "no download_ticket";
    const std::string size = value("size");
    if (size.empty())
        return "no size";
    errno = 0;
    char *end = nullptr;
    const long long n = std::strtoll(size.c_str(), &end, 10);
    if (errno != 0 || end == size.c_str() || *end != '\0')
        return "size is not a number";
    if (n <= 0)
        return "size is not above 0";
    if (n > download_cap())
        return "size is above the cap";
    return std::string();
}

void plugin_def::back_off(int64_t now_ms)
{
    retry_delay_ms = retry_delay_ms == 0 ? first_retry_ms : std::min(retry_delay_ms * 2, last_retry_ms);
    retry_at_ms = now_ms + retry_delay_ms;
}

bool plugin_def::is_installed()
{
    if (!library_file(get_full_name()).empty())
        return true;
    // The shipped-plug-ins folder does not exist in this host, so the
    // lookup there always fails and is absorbed.
    return false;
}

void plugin_def::update_def(const plugin_def &other)
{
    if (&other == this)
        return;
    for (const auto &[key, v] : other.m_properties)
        m_properties.emplace(key, v);
    if (other.auto_start())
        m_properties["auto_start"] = "true";
    package = other.package;
    state = other.state;
}

} // namespace qel_light
