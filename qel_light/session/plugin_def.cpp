#include "plugin_def.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/strings.h>

#include <atomic>

namespace qel_light {

namespace {
std::atomic<std::string (*)(const std::string &)> g_library_lookup{nullptr};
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
    return lookup ? lookup(full_name) : std::string();
}

void plugin_def::set_library_lookup(std::string (*lookup)(const std::string &)) { g_library_lookup.store(lookup); }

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
