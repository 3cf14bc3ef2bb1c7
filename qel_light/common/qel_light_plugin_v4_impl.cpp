#include "qel_light_plugin_v4_impl.h"

#include "plugin_counters.h"
#include "plugin_state.h"
#include "state_ifc_impl.h"

#include <qel_light/session/configuration.h>
#include <qel_light/session/configuration_init.h>
#include <qel_light/session/session.h>
#include <qel_light/session/settings.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/path_parts.h>
#include <mirn-rpt/data/platform.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

intptr_t (*g_plugin_abi_impl_frame_alloc)(intptr_t, intptr_t, intptr_t, intptr_t) = nullptr;
void *g_plugin_abi_impl_file_select = nullptr;

namespace plugin_abi {
init_ifc *g_init_ifc = nullptr;
}

namespace qel_light {

std::atomic<int32_t> g_state_ifc_count{0};
std::atomic<int32_t> g_session_program_ifc_count{0};
std::atomic<int32_t> g_socket_trans_ifc_count{0};
std::atomic<int32_t> g_plugin_prepare_count{0};
std::atomic<int32_t> g_broadcast_state_count{0};
std::atomic<int32_t> g_broadcast_return_count{0};
std::atomic<int32_t> g_broadcast_count{0};

namespace {

using element = qeljson::element;

const mirn::errlog g_register_log("register_plugin");
const mirn::errlog g_manage_log("callback_manage");
const mirn::errlog g_invoke_log("callback_invoke");

std::mutex g_translate_mutex;
std::function<std::string(const std::string &, const std::string &)> g_translate;

std::string translated(const char *text, const char *context)
{
    const std::string source = text ? text : "";
    const std::string ctx = context ? context : "";
    {
        std::lock_guard<std::mutex> l(g_translate_mutex);
        if (g_translate)
            return g_translate(ctx, source);
    }
    std::string out;
    get_translator().translate(out, ctx, source);
    return out;
}

void answer(plugin_abi::translate_callback callback, void *user, const std::string &text)
{
    mirn::netbuf b = mirn::netbuf::from_string(text);
    callback(user, b.get_ptr());
}

// An information packet in the information-function form: the block lives
// as long as the process.
const void *packet_of(const element &e, int32_t *size)
{
    static std::mutex m;
    static std::map<const element *, std::string> blocks;
    std::lock_guard<std::mutex> l(m);
    auto it = blocks.find(&e);
    if (it == blocks.end()) {
        mirn::netbuf b;
        e.push(b);
        it = blocks.emplace(&e, b.to_string()).first;
    }
    if (size)
        *size = static_cast<int32_t>(it->second.size());
    return it->second.data();
}

element main_packet_with(const std::string &build)
{
    element e;
    e["features_root"].make_string() = "light_v2";
    e["settings"].make_object();
    e["features"].make_object();
    element &info = e["info"];
    info["name"].make_string() = "main";
    info["version"].make_string() = light_version;
    info["release"].make_string() = light_version;
    info["features_root"].make_string() = "light_v2";
    info["interface"].make_string() = plugin_interface_all;
    info["build"].make_string() = build;
    return e;
}

// Peers and tools expect the document at its fixed packed size of 291 bytes:
// the build text is padded with blanks to reach it.
element main_packet()
{
    constexpr size_t k_size = 291;
    const std::string build = __DATE__;
    for (size_t pad = 0; pad < k_size; ++pad) {
        element e = main_packet_with(build + std::string(pad, ' '));
        mirn::netbuf b;
        e.push(b);
        if (size_t(b.size()) >= k_size)
            return e;
    }
    return main_packet_with(build);
}

} // namespace

void set_plugin_translate(std::function<std::string(const std::string &, const std::string &)> f)
{
    std::lock_guard<std::mutex> l(g_translate_mutex);
    g_translate = std::move(f);
}

std::vector<std::pair<std::string, std::string>> version_info()
{
    return {
        {"version", light_version}, {"release", light_version}, {"interface", plugin_interface_all},
        {"buildcmd", "cmake"},      {"agent", light_agent},     {"branch", "main"},
        {"platform", "mac"},        {"compiledOn", __DATE__},
    };
}

namespace plugin_main {
const void *info_packet(int32_t *size)
{
    static const element e = main_packet();
    return packet_of(e, size);
}
} // namespace plugin_main
namespace plugin_customization {
const void *info_packet(int32_t *size)
{
    static const element e;
    return packet_of(e, size);
}
} // namespace plugin_customization
namespace plugin_previews {
const void *info_packet(int32_t *size)
{
    static const element e;
    return packet_of(e, size);
}
} // namespace plugin_previews

// ------------------------------------------------------------ init_ifc

plugin_init_impl::plugin_init_impl(plugin_abi::state_ifc *root, flag::init_item_api *flags)
    : m_root(root), m_flags(flags)
{
}

void *plugin_init_impl::get_library_init()
{
    return plugin::library_init();
}

int32_t plugin_init_impl::translate(const char *text, const char *context, intptr_t,
                                    plugin_abi::translate_callback callback, void *user)
{
    try {
        if (!callback)
            return 1;
        const std::string out = translated(text, context);
        answer(callback, user, out);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t plugin_init_impl::translate_with_args(const char *text, const char *context,
                                              plugin_abi::string_map_in replacements, intptr_t,
                                              plugin_abi::translate_callback callback, void *user)
{
    try {
        if (!callback)
            return 1;
        std::map<std::string, std::string> args;
        if (replacements.fn)
            replacements.make(args);
        std::string out = translated(text, context);
        for (const auto &[key, value] : args) {
            if (key.empty())
                continue;
            for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
                out.replace(at, key.size(), value);
        }
        answer(callback, user, out);
        return 0;
    } catch (...) {
        return 1;
    }
}

void plugin_init_impl::record_info(const std::string &name, plugin_abi::info_function info)
{
    element packet;
    try {
        int32_t size = 0;
        const void *block = info(&size);
        if (!block || size <= 0)
            return;
        block = info(&size);
        if (!block || size <= 0)
            return;
        mirn::netbuf b = mirn::netbuf::from_buffer(static_cast<const char *>(block), size);
        packet.pop(b, false);
        mirn::rec_lock l(m_lock);
        settings::schema_add(name, packet);
    } catch (...) {
        g_register_log.log(0, "failed to get plugin info");
        packet.reset();
    }
    plugin::state root(m_root.raw());
    if (const element *versions = packet.c_get("info")) {
        if (versions->object_value() && !versions->object_value()->empty())
            root.state_set("versions." + name, *versions);
    }
    if (const element *features = packet.c_get("features")) {
        if (features->object_value() && !features->object_value()->empty()) {
            std::set<std::string> names;
            for (const auto &[member, value] : *features->object_value())
                names.insert(member);
            root.state_set("features." + name, names);
        }
    }
}

int32_t plugin_init_impl::register_plugin(const char *name_in, plugin_abi::session_factory factory,
                                          plugin_abi::info_function info)
{
    try {
        if (!name_in)
            throw mirn::exception::function("register_plugin");
        const std::string name = name_in;
        {
            mirn::rec_lock l(m_lock);
            for (const auto &f : m_factories)
                if (f.first == name)
                    throw mirn::exception::function("register_plugin");
            if (factory)
                m_factories.emplace_back(name, factory);
        }
        if (info)
            record_info(name, info);
        try {
            plugin::state(m_root.raw()).state_set("config.plugins." + name + ".status", "loaded");
        } catch (...) {
            g_register_log.log(0, "failed to register plugin");
            return 1;
        }
        return 0;
    } catch (...) {
        g_register_log.log(0, "failed to register plugin");
        return 1;
    }
}

std::vector<plugin_init_impl::factory_entry> plugin_init_impl::factories()
{
    mirn::rec_lock l(m_lock);
    return m_factories;
}

bool plugin_init_impl::plugin_is_loaded(const std::string &name)
{
    mirn::rec_lock l(m_lock);
    for (const auto &f : m_factories)
        if (f.first == name)
            return true;
    return false;
}

int32_t plugin_init_impl::callback_manage(xapi_in<std::string> name_in, plugin_abi::callback_ifc *handler, bool add)
{
    try {
        const std::string name = name_in.str();
        g_manage_log.log(0, mirn::format("%2% %1% ", name, add ? "register" : "unregister"));
        if (!handler)
            return 1;
        mirn_abi::refc_obj<plugin_abi::callback_ifc> dropped;
        mirn::rec_lock l(m_lock);
        auto &list = m_callbacks[name];
        auto it = std::find_if(list.begin(), list.end(), [&](const auto &h) { return h.raw() == handler; });
        if (add) {
            if (it != list.end())
                return 1;
            list.emplace_back(handler);
            return 0;
        }
        if (it == list.end()) {
            if (list.empty())
                m_callbacks.erase(name);
            return 1;
        }
        // Released after the lock: a handler's last Release may call back.
        dropped = std::move(*it);
        list.erase(it);
        if (list.empty())
            m_callbacks.erase(name);
        return 0;
    } catch (...) {
        return 1;
    }
}

element plugin_init_impl::counters()
{
    std::map<std::string, void *> copy;
    {
        mirn::rec_lock l(m_lock);
        copy = m_counters;
    }
    element all;
    all.make_object();
    for (const auto &[name, p] : copy)
        all[name].make_number() = p ? static_cast<std::atomic<int32_t> *>(p)->load() : 0;
    return all;
}

int32_t plugin_init_impl::callback_invoke(xapi_in<std::string> name_in, void *data)
{
    std::string name;
    std::vector<mirn_abi::refc_obj<plugin_abi::callback_ifc>> handlers;
    try {
        name = name_in.str();
        mirn::rec_lock l(m_lock);
        auto it = m_callbacks.find(name);
        if (it != m_callbacks.end())
            handlers = it->second;
    } catch (...) {
        return 1;
    }
    if (!handlers.empty()) {
        for (const auto &h : handlers) {
            try {
                mirn_abi::refc_obj<plugin_abi::callback_ifc> hold = h;
                hold->call(xapi_in<std::string>::from(&name), data);
            } catch (const mirn::exception &e) {
                g_invoke_log.log(0, mirn::format("bug in common: %2% line: %1%", 699, e.description()));
                return 1;
            } catch (...) {
                g_invoke_log.log(0, mirn::format("bug in common: NA line: %1%", 699));
                return 1;
            }
        }
        return 0;
    }
    try {
        if (name == "dump_counters")
            g_invoke_log.log(0, mirn::format("%1%", counters().to_javascript()));
        else if (name == "dump_flags")
            flag::dump_to_log(m_flags);
    } catch (...) {
        return 1;
    }
    return 0;
}

void plugin_init_impl::set_named_pointer(const char *name, void *counter)
{
    try {
        if (!name)
            return;
        mirn::rec_lock l(m_lock);
        m_counters[name] = counter;
    } catch (...) {
    }
}

intptr_t plugin_init_impl::frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    if (!g_plugin_abi_impl_frame_alloc)
        return 0;
    try {
        return g_plugin_abi_impl_frame_alloc(a, b, c, d);
    } catch (...) {
        return 0;
    }
}

mirn::rec_mutex *plugin_def::g_plugins_mtx = nullptr;
bool plugin_def::g_use_installed_plugins_only = false;

void plugin_def::startup(mirn::init *library, bool installed_only)
{
    plugin::startup(library, installed_only);
    plugin::register_basic_plugins();
}

} // namespace qel_light

// ------------------------------------------------------------ loading

namespace plugin {

namespace {

const mirn::errlog g_lib_log("plugin_lib");
const mirn::errlog g_plugins_log("plugins");

mirn::init *g_library = nullptr;
qel_light::plugin_init_impl *g_impl = nullptr;
std::mutex g_chat_mutex;
std::function<void()> g_register_chat;
// Libraries that loaded; kept until the process ends.
std::mutex g_kept_mutex;
std::vector<mirn::refc_obj<plugin_lib>> *g_kept = nullptr;

// A path the host may open: absolute, with no part that climbs.
bool acceptable_path(const std::string &path)
{
    return !path.empty() && path[0] == '/' && !mirn::has_dotdot_component(path);
}

} // namespace

mirn::init *library_init()
{
    return g_library;
}

plugin_lib::plugin_lib(const std::string &path)
{
    g_lib_log.log(0, mirn::format("loading %1%", path));
    if (!acceptable_path(path))
        throw mirn::exception::function("plugin_lib");
    m_library = std::make_unique<xstd::auto_lib>(path.c_str(), false);
    m_entry = reinterpret_cast<plugin_abi::load_plugin_v4_fn>(dlsym(m_library->handle(), "load_plugin_v4"));
    if (!m_entry) {
        m_library.reset();
        throw mirn::exception::function("get_proc");
    }
}

plugin_lib::~plugin_lib() = default;

bool started()
{
    return g_library != nullptr;
}

void startup(mirn::init *library, bool installed_only)
{
    if (g_library || !library)
        return;
    qel_light::plugin_def::g_plugins_mtx = new mirn::rec_mutex;
    qel_light::plugin_def::g_use_installed_plugins_only = installed_only;
    g_library = library;
    auto *root = new qel_light::state_ifc_impl(std::string());
    root->AddRef(); // the start-up's own reference, never given back
    g_impl = new qel_light::plugin_init_impl(root, mirn_flag_init_system());
    plugin_abi::g_init_ifc = g_impl;
    const std::pair<const char *, std::atomic<int32_t> *> counters[] = {
        {"state_ifc_count", &qel_light::g_state_ifc_count},
        {"session_program_ifc_count", &qel_light::g_session_program_ifc_count},
        {"socket_trans_ifc_count", &qel_light::g_socket_trans_ifc_count},
        {"plugin_prepare_count", &qel_light::g_plugin_prepare_count},
        {"broadcast_state_count", &qel_light::g_broadcast_state_count},
        {"broadcast_return_count", &qel_light::g_broadcast_return_count},
        {"broadcast_count", &qel_light::g_broadcast_count},
    };
    for (const auto &[name, counter] : counters)
        g_impl->set_named_pointer(name, counter);
    qel_light::settings::startup(qel_light::configuration_simple(std::string()));
    // A setting written anywhere is announced to the host callbacks.
    qel_light::settings::set_announce_hook([](const std::string &callback_name) {
        if (plugin_abi::g_init_ifc)
            plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&callback_name), nullptr);
    });
    root->settings_init();
}

plugin_abi::state_ifc *get_root_state()
{
    return g_impl ? g_impl->get_root_state() : nullptr;
}

qel_light::plugin_init_impl *init_impl()
{
    return g_impl;
}

void register_basic_plugins()
{
    if (!g_impl)
        return;
    g_impl->record_info("main", &qel_light::plugin_main::info_packet);
    g_impl->record_info("customization", &qel_light::plugin_customization::info_packet);
    g_impl->record_info("previews", &qel_light::plugin_previews::info_packet);
    qeljson::element versions;
    versions.make_object();
    for (const auto &[name, value] : qel_light::version_info())
        versions[name].make_string() = value;
    try {
        state(g_impl->get_root_state()).state_set("versions.main", versions);
    } catch (...) {
    }
    std::function<void()> chat;
    {
        std::lock_guard<std::mutex> l(g_chat_mutex);
        chat = g_register_chat;
    }
    if (chat)
        chat();
}

void set_register_chat_plugin(std::function<void()> hook)
{
    std::lock_guard<std::mutex> l(g_chat_mutex);
    g_register_chat = std::move(hook);
}

bool load_static(const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        g_plugins_log.log(0, mirn::format("err: not a library name: %1%", name));
        return false;
    }
    std::string dir;
    try {
        dir = mirn::dirname(mirn::get_exe_path());
    } catch (const mirn::exception &e) {
        g_plugins_log.log(0, mirn::format("err: %1%", e.description()));
        return false;
    }
    if (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return load_static_path(dir + "/" + name);
}

bool load_static_path(const std::string &path)
{
    g_plugins_log.log(0, mirn::format("loading static lib %1%", path));
    bool ok = false;
    try {
        mirn::refc_obj<plugin_lib> lib(new plugin_lib(path));
        if (!plugin_abi::g_init_ifc || lib->entry()(plugin_abi::g_init_ifc) != 0)
            throw mirn::exception::function("load_static_path");
        std::lock_guard<std::mutex> l(g_kept_mutex);
        if (!g_kept)
            g_kept = new std::vector<mirn::refc_obj<plugin_lib>>;
        g_kept->push_back(lib);
        ok = true;
    } catch (const mirn::exception &e) {
        g_plugins_log.log(0, mirn::format("err: %1%", e.description()));
    } catch (...) {
    }
    g_plugins_log.log(0, "loaded");
    return ok;
}

} // namespace plugin

namespace qel_light {

bool session_plugin_ref::started() const
{
    held h = m_p;
    if (h->version() < 2)
        return false;
    static_cast<plugin_abi::session_plugin_ifc_v2 *>(h.get())->started();
    return true;
}

} // namespace qel_light
