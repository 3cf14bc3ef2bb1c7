#include "builtin_frame.h"

#include <qel_light/common/plugin_state.h>

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/files.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace builtin {

using element = qeljson::element;

element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

namespace {

element document(const info_text &t, const std::string &build)
{
    element e;
    e["features_root"] = text("light_v2");
    element &info = e["info"];
    info["name"] = text(t.name);
    info["visible_name"] = text(t.visible_name);
    info["version"] = text(t.version);
    info["release"] = text(t.release);
    info["interface"] = text("126");
    info["features_root"] = text("light_v2");
    info["build"] = text(build);
    if (t.settings.is_null())
        e["settings"].make_object();
    else
        e["settings"] = t.settings;
    if (t.features.is_null())
        e["features"].make_object();
    else
        e["features"] = t.features;
    return e;
}

std::string packed(const element &e)
{
    mirn::netbuf b;
    e.push(b);
    return b.to_string();
}

} // namespace

std::string packed_info(const info_text &t, size_t size)
{
    const std::string base = "qel_light built-in " + t.name;
    for (size_t pad = 0; pad <= size; ++pad) {
        const std::string block = packed(document(t, base + std::string(pad, ' ')));
        if (block.size() == size)
            return block;
        if (block.size() > size)
            break;
    }
    throw std::logic_error("the information document of " + t.name + " cannot be brought to its size");
}

const void *info_block(const std::string &block, int32_t *size)
{
    if (size)
        *size = int32_t(block.size());
    return block.data();
}

element setting(const std::string &type, const std::string &label, const char *default_value)
{
    element e;
    e["type"] = text(type);
    e["text"] = text(label);
    if (default_value)
        e["default"] = text(default_value);
    return e;
}

element connect_cmd(const char *key, const char *on_empty)
{
    element e;
    e["on"] = text("connect");
    if (key)
        e["key"] = text(key);
    if (on_empty)
        e["on_empty"] = text(on_empty);
    return e;
}

element permission(const std::string &label, const std::string &default_value)
{
    element e;
    e["type"] = text("permission");
    e["text"] = text(label);
    e["default"] = text(default_value);
    return e;
}

void publish_counters(std::initializer_list<std::pair<const char *, std::atomic<int32_t> *>> counters)
{
    if (!plugin_abi::g_init_ifc)
        return;
    for (const auto &[name, counter] : counters)
        plugin_abi::g_init_ifc->set_named_pointer(name, counter);
}

int32_t register_with_host(const char *name, plugin_abi::session_factory factory, plugin_abi::info_function info)
{
    return plugin_abi::g_init_ifc ? plugin_abi::g_init_ifc->register_plugin(name, factory, info) : 1;
}

void set_default(const std::string &key, const std::string &value)
{
    try {
        if (!plugin_abi::g_init_ifc)
            return;
        plugin::state root(plugin_abi::g_init_ifc->get_root_state());
        root.state_settings_init();
        root.state_settings_set(key, text(value), plugin_abi::settings_origin(0));
    } catch (...) {
    }
}

std::string desktop_folder()
{
    try {
        const std::string d = mirn::desktop_dir();
        return mirn::is_directory(d) ? d : std::string();
    } catch (...) {
        return std::string();
    }
}

} // namespace builtin
