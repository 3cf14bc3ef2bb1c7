#include "settings.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/json_dom.h>
#include <mirn-rpt/relay/connection_def.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace qel_light {

namespace {

flag::item flag_settings_item_order("2018-06-06 support the order of settings items", false);

const mirn::errlog g_settings("settings");
const mirn::errlog g_schema("settings_schema");
const mirn::errlog g_schema_item("settings_schema_item");
const mirn::errlog g_add_schema("add_schema");

const char *const k_product = "Qel Light";

enum item_type : int32_t { type_boolean = 0, type_text = 1, type_number = 2, type_folder = 3, type_exists = 4 };

struct settings_schema_cmd {
    std::string path;
    std::string neq;
    std::string on_empty;
};

struct settings_schema_item {
    bool enabled = true;
    bool readonly = false;
    int32_t connect_option_offset = 0;
    bool feature = false;
    std::vector<settings_schema_cmd> cmd;
    int32_t type = type_text;
};

std::string format_value(int32_t type, const qeljson::element &value)
{
    const std::string *text = value.string_value();
    const long long *number = value.number_value();
    switch (type) {
    case type_boolean:
        if (number)
            return *number ? "true" : "false";
        if (text)
            return (*text == "1" || *text == "true") ? "true" : "false";
        return std::string();
    case type_number:
        if (number)
            return std::to_string(*number);
        if (text)
            return std::to_string(mirn::destringify<long long>(*text));
        return std::string();
    case type_exists:
        if (number)
            return *number ? "1" : "";
        if (text)
            return (*text == "1" || *text == "true") ? "1" : "";
        return std::string();
    default:
        return text ? *text : std::string();
    }
}

qeljson::element parse_value(int32_t type, const std::string &text)
{
    qeljson::element out;
    switch (type) {
    case type_boolean: {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        out.make_number() = (lower == "1" || lower == "true") ? 1 : 0;
        break;
    }
    case type_number:
        out.make_number() = mirn::destringify<long long>(text);
        break;
    case type_exists:
        out.make_number() = text.empty() ? 0 : 1;
        break;
    default:
        out.make_string() = text;
    }
    return out;
}

qeljson::element to_type(int32_t type, const qeljson::element &value) { return parse_value(type, format_value(type, value)); }

std::string store_key(const std::string &root, const std::string &key)
{
    std::string k = key;
    std::replace(k.begin(), k.end(), '.', '\\');
    return root + k;
}

std::map<std::string, std::string> string_members(const qeljson::element &e)
{
    std::map<std::string, std::string> out;
    if (const auto *members = e.object_value())
        for (const auto &[name, value] : *members)
            if (const std::string *text = value.string_value())
                out[name] = *text;
    return out;
}

// The process-wide state: the root view, the schema registry with its
// defaults view, and the connect-option cache.
struct process_state {
    configuration_ref root;

    mirn::rec_mutex schema_mutex;
    std::map<std::string, std::unique_ptr<settings_schema_item>> schema;
    std::unique_ptr<settings> defaults;

    mirn::rec_mutex cache_mutex;
    std::map<std::string, std::string> product_options;
    std::map<std::string, std::string> common_options;

    std::mutex hook_mutex;
    settings::announce_hook announce;
};

std::atomic<int32_t> g_order_counter{0};
std::mutex g_state_mutex;
std::shared_ptr<process_state> g_state;

std::shared_ptr<process_state> state()
{
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_state;
}

// The caller holds the cache lock.
void cache_load(process_state &s)
{
    s.product_options.clear();
    s.common_options.clear();
    mirn::import_connect_options(s.product_options, k_product);
    mirn::import_connect_options(s.common_options, "");
}

const settings_schema_item *lookup(process_state &s, const std::string &key, plugin_abi::settings_origin origin)
{
    if (origin < -1 || origin > 8) {
        g_schema.log(0, mirn::format("invalid type %2%(%1%)", origin, key));
        return nullptr;
    }
    mirn::rec_lock lock(s.schema_mutex);
    auto at = s.schema.find(key);
    if (at == s.schema.end()) {
        lock.unlock();
        g_schema.log(0, mirn::format("invalid schema %2%(%1%)", origin, key));
        return nullptr;
    }
    return at->second.get();
}

void announce(process_state &s, const std::string &key)
{
    settings::announce_hook hook;
    {
        std::lock_guard<std::mutex> lock(s.hook_mutex);
        hook = s.announce;
    }
    if (hook)
        hook("settings.changed." + key);
}

} // namespace

// Reading and writing one origin, with the view's roots.
struct settings_access {
    static bool read(settings &view, process_state &s, const std::string &k, const settings_schema_item &item,
                     int n, qeljson::element &out)
    {
        if (!item.enabled && n != 0)
            return false;
        const std::string &root = view.m_roots[size_t(n)];
        if (root.empty())
            return false;
        if (n == 4 || n == 5) {
            if (item.feature)
                return false;
            if (item.connect_option_offset) {
                mirn::rec_lock lock(s.cache_mutex);
                const auto &options = n == 4 ? s.common_options : s.product_options;
                auto at = options.find(k.substr(size_t(item.connect_option_offset)));
                if (at == options.end())
                    return false;
                out = parse_value(item.type, at->second);
                return true;
            }
            const std::string text =
                xstd::get_config_string_ex(n == 4 ? xstd::system : xstd::user, store_key(root, k));
            if (text.empty())
                return false;
            out = parse_value(item.type, text);
            return true;
        }
        if (n == 6) {
            for (const settings_schema_cmd &source : item.cmd) {
                qeljson::element present;
                if (!s.root->get(root + source.path, present))
                    continue;
                std::string text = present.string_value() ? *present.string_value() : std::string();
                if (text.empty() && !source.on_empty.empty())
                    text = source.on_empty;
                if (item.type == type_boolean && !source.neq.empty())
                    text = text == source.neq ? "false" : "true";
                out = parse_value(item.type, text);
                return true;
            }
            return false;
        }
        qeljson::element value;
        if (!s.root->get(root + k, value))
            return false;
        out = n == 8 ? to_type(item.type, value) : value;
        return true;
    }

    static void store_option(process_state &s, const std::string &option, const std::string &value,
                             const std::string &fallback)
    {
        mirn::rec_lock lock(s.cache_mutex);
        auto common = s.common_options.find(option);
        if (value.empty() || (common != s.common_options.end() && common->second == value) || value == fallback)
            s.product_options.erase(option);
        else
            s.product_options[option] = value;
        try {
            mirn::store_connect_options(s.product_options, k_product);
        } catch (...) {
            cache_load(s);
            throw;
        }
        cache_load(s);
    }

    // Throws when a store refuses the write.
    static bool write(settings &view, process_state &s, const std::string &k, const settings_schema_item &item,
                      int n, const qeljson::element &v)
    {
        if (!item.enabled || v.is_null())
            return false;
        const std::string &root = view.m_roots[size_t(n)];
        if (root.empty()) {
            g_schema_item.log(0, mirn::format("cannot set path %1% pth:%2%", k, n));
            return false;
        }
        const qeljson::element value = to_type(item.type, v);
        switch (n) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 7:
            s.root->set(root + k, value);
            return true;
        case 4:
        case 5:
            if (!item.connect_option_offset) {
                xstd::set_config_string_ex(n == 4 ? xstd::system : xstd::user, store_key(root, k),
                                           format_value(item.type, value), xstd::file);
                return true;
            }
            if (n == 5) {
                qeljson::element fallback;
                if (!s.root->get(view.m_roots[0] + k, fallback))
                    return false;
                store_option(s, k.substr(size_t(item.connect_option_offset)), format_value(item.type, value),
                             format_value(item.type, fallback));
                return true;
            }
            return false;
        default:
            return false;
        }
    }

    static void remove(settings &view, process_state &s, const std::string &k, const settings_schema_item &item,
                       int n)
    {
        const std::string &root = view.m_roots[size_t(n)];
        if (!item.enabled || root.empty())
            return;
        if (item.connect_option_offset && (n == 4 || n == 5)) {
            if (n == 5)
                store_option(s, k.substr(size_t(item.connect_option_offset)), std::string(), std::string());
            return;
        }
        switch (n) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 7:
            s.root->erase(root + k);
            break;
        case 4:
        case 5:
            xstd::set_config_string_ex(n == 4 ? xstd::system : xstd::user, store_key(root, k), std::string(),
                                       xstd::file);
            break;
        default:
            break;
        }
    }

    static int default_write_origin(const settings &view)
    {
        if (!view.m_roots[7].empty())
            return 7;
        if (!view.m_roots[5].empty())
            return 5;
        return 0;
    }
};

namespace {

void register_item(process_state &s, const std::string &plugin, const std::string &plugin_text,
                   const std::string &class_name, const std::string &item_name, qeljson::element definition)
{
    const std::string key = plugin + "." + item_name;
    g_add_schema.log(0, mirn::format("checking %1%", key));
    if (!definition.object_value()) {
        g_add_schema.log(0, "invalid definition");
        return;
    }
    std::map<std::string, std::string> members = string_members(definition);
    auto member = [&](const char *name) {
        auto at = members.find(name);
        return at == members.end() ? std::string() : at->second;
    };
    if (member("text").empty()) {
        g_add_schema.log(0, "missing text");
        return;
    }
    {
        mirn::rec_lock lock(s.schema_mutex);
        if (s.schema.count(key)) {
            lock.unlock();
            g_add_schema.log(0, "schema item already exists");
            return;
        }
    }

    auto item = std::make_unique<settings_schema_item>();
    item->feature = class_name == "features";
    if (class_name == "connect_options") {
        size_t dot = key.find('.');
        item->connect_option_offset = int32_t(dot + 1);
    }
    const std::string type = member("type");
    std::string fallback = member("default");
    if (type == "permission") {
        item->type = type_boolean;
        definition["type"].make_string() = "boolean";
    } else if (type == "boolean") {
        item->type = type_boolean;
    } else if (type == "number") {
        item->type = type_number;
    } else if (type == "text") {
        item->type = type_text;
    } else if (type == "folder") {
        item->type = type_folder;
        fallback.clear();
    } else if (type == "exists") {
        item->type = type_exists;
    } else {
        g_schema_item.log(0, mirn::format("invalid type %1%", type));
        return;
    }

    item->readonly = member("readonly") == "true";
    definition["connect_option"].make_number() = item->connect_option_offset ? 1 : 0;
    definition["readonly"].make_number() = item->readonly ? 1 : 0;
    definition["class"].make_string() = class_name;

    const std::string flag_text = member("flag");
    if (!flag_text.empty()) {
        flag::init_item_api *registry = mirn_flag_init_system();
        flag::item_api *flag_item = registry ? registry->find(flag_text.c_str()) : nullptr;
        if (!flag_item && registry)
            flag_item = registry->register_version(false, "resolved", flag_text.c_str(), false);
        if (!flag_item || !flag_item->enabled()) {
            s.root->set(s.defaults->roots()[0] + key, parse_value(item->type, fallback));
            item->enabled = false;
            {
                mirn::rec_lock lock(s.schema_mutex);
                s.schema.emplace(key, std::move(item));
            }
            g_add_schema.log(0, mirn::format("setting not enabled - check flag [%2%]", key, flag_text));
            return;
        }
    }

    if (const qeljson::element *values = definition.c_get("values")) {
        qeljson::element checked;
        auto &list = checked.make_array();
        if (const auto *items = values->array_value())
            for (const qeljson::element &entry : *items) {
                const qeljson::element *id = entry.object_value() ? entry.c_get("id") : nullptr;
                const qeljson::element *text = entry.object_value() ? entry.c_get("text") : nullptr;
                if (!id || !text)
                    continue;
                qeljson::element &out = list.emplace_back();
                out["id"] = parse_value(item->type, format_value(item->type, *id));
                out["text"] = *text;
            }
        definition["values"] = checked;
    }

    std::string tag = member("tag");
    if (tag.empty())
        tag = plugin_text.empty() ? plugin : plugin_text;
    definition["tag"].make_string() = tag;
    if (!member("details").empty())
        definition["details"].make_string() = member("details");

    if (flag_settings_item_order.enabled()) {
        const qeljson::element *given = definition.c_get("order");
        long long order = given && given->number_value() ? *given->number_value() : 0;
        if (order < 1)
            order = 999 + g_order_counter.fetch_add(1) + 1;
        definition["order"].make_number() = order;
    }

    s.root->set("settings.schema." + key, definition);

    if (const qeljson::element *cmd = definition.c_get("cmd")) {
        std::vector<const qeljson::element *> entries;
        if (const auto *list = cmd->array_value())
            for (const qeljson::element &entry : *list)
                entries.push_back(&entry);
        else
            entries.push_back(cmd);
        for (const qeljson::element *entry : entries) {
            if (!entry->object_value()) {
                g_settings.log(0, "invalid deault_cmd line");
                continue;
            }
            std::map<std::string, std::string> source = string_members(*entry);
            if (source["on"].empty()) {
                g_settings.log(0, "missing 'on' key");
                continue;
            }
            const std::string name = source["key"].empty() ? item_name : source["key"];
            item->cmd.push_back({source["on"] + "." + plugin + "." + name, source["neq"], source["on_empty"]});
        }
    }
    if (item->connect_option_offset)
        item->cmd.push_back({"load." + key, std::string(), std::string()});

    s.root->set(s.defaults->roots()[0] + key, parse_value(item->type, fallback));
    mirn::rec_lock lock(s.schema_mutex);
    s.schema.emplace(key, std::move(item));
}

} // namespace

std::vector<std::string> settings::default_roots()
{
    return {"settings.defaults.", "config.conf_ini.", "", "", "Qel Light\\", "Qel Light\\", "config.app_on.", "", ""};
}

void settings::startup(configuration_ref root)
{
    auto s = std::make_shared<process_state>();
    s->root = std::move(root);
    s->defaults = std::make_unique<settings>(std::string());
    s->defaults->m_roots = default_roots();
    g_order_counter = 0;
    {
        mirn::rec_lock lock(s->cache_mutex);
        try {
            cache_load(*s);
        } catch (...) {
            g_settings.log(0, "cannot read the stored connect options");
        }
    }
    s->root->set_vector("config.settings.paths", default_roots());
    s->root->set_vector("settings.paths", default_roots());
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_state = s;
}

void settings::set_announce_hook(announce_hook hook)
{
    if (auto s = state()) {
        std::lock_guard<std::mutex> lock(s->hook_mutex);
        s->announce = std::move(hook);
    }
}

void settings::schema_add(const std::string &plugin, const qeljson::element &description,
                          const std::string &class_name)
{
    auto s = state();
    if (!s)
        return;
    qeljson::element copy = description;
    std::string text;
    if (const qeljson::element *tag = copy.c_get("info.tag"))
        simplify(tag, text);
    if (text.empty())
        if (const qeljson::element *name = copy.c_get("info.visible_name"))
            simplify(name, text);
    qeljson::element &items = copy[class_name];
    if (!items.object_value())
        items.make_object();
    for (const auto &[name, definition] : items.make_object()) {
        try {
            register_item(*s, plugin, text, class_name, name, definition);
        } catch (const std::exception &) {
            g_add_schema.log(0, mirn::format("invalid definition %1%", plugin + "." + name));
        }
    }
}

void settings::schema_add(const std::string &plugin, const qeljson::element &description)
{
    for (const char *class_name : {"settings", "features", "connect_options"})
        schema_add(plugin, description, class_name);
}

void settings::path_set(const configuration_ref &view, plugin_abi::settings_origin origin, const std::string &root)
{
    if (origin < 0 || origin > 8)
        return;
    std::vector<std::string> paths = view->get_vector("settings.paths");
    if (paths.size() < size_t(plugin_abi::settings_origin_count))
        paths.resize(size_t(plugin_abi::settings_origin_count));
    paths[size_t(origin)] = root;
    view->set_vector("settings.paths", paths);
}

settings::settings(const std::string &path) : m_roots(size_t(plugin_abi::settings_origin_count)), m_path(path) {}

void settings::paths_clear() { m_roots.assign(size_t(plugin_abi::settings_origin_count), std::string()); }

void settings::paths_load()
{
    paths_clear();
    auto s = state();
    if (!s)
        return;
    std::string p = m_path;
    for (;;) {
        qeljson::element paths;
        if (s->root->get(qeljson::prefix_path(p, "settings.paths"), paths)) {
            if (const auto *items = paths.array_value())
                for (size_t i = 0; i < items->size() && i < m_roots.size(); ++i)
                    if (const std::string *text = (*items)[i].string_value())
                        m_roots[i] = *text;
            break;
        }
        size_t dot = p.rfind('.');
        if (dot == std::string::npos || dot == 0)
            break;
        p.erase(dot);
    }
    g_settings.log(0, mirn::format("using paths root: %1%", p));
    m_path = p;
}

bool settings::get(const std::string &key, qeljson::element &out, plugin_abi::settings_origin &origin)
{
    auto s = state();
    if (key.empty() || !s)
        return false;
    const settings_schema_item *item = lookup(*s, key, origin);
    if (!item)
        return false;
    try {
        if (origin != -1)
            return settings_access::read(*this, *s, key, *item, origin, out);
        for (int n = item->feature ? 8 : 7; n >= 0; --n)
            if (settings_access::read(*this, *s, key, *item, n, out)) {
                origin = n;
                return true;
            }
    } catch (const std::exception &) {
        g_settings.log(0, mirn::format("cannot read %1%", key));
    }
    return false;
}

bool settings::get(const std::string &key, std::string &out, plugin_abi::settings_origin &origin)
{
    qeljson::element value;
    if (!get(key, value, origin))
        return false;
    auto s = state();
    const settings_schema_item *item = lookup(*s, key, origin);
    out = format_value(item ? item->type : type_text, value);
    return true;
}

bool settings::set(const std::string &key, const std::string &value, plugin_abi::settings_origin origin)
{
    auto s = state();
    if (key.empty() || !s)
        return false;
    const settings_schema_item *item = lookup(*s, key, origin);
    if (!item)
        return false;
    return set(key, parse_value(item->type, value), origin);
}

bool settings::set(const std::string &key, const qeljson::element &value, plugin_abi::settings_origin origin)
{
    auto s = state();
    if (key.empty() || !s)
        return false;
    const settings_schema_item *item = lookup(*s, key, origin);
    if (!item)
        return false;
    const int n = origin == -1 ? settings_access::default_write_origin(*this) : origin;
    try {
        if (!settings_access::write(*this, *s, key, *item, n, value))
            return false;
    } catch (const std::exception &e) {
        g_settings.log(0, mirn::format("cannot store %1%: %2%", key, e.what()));
        return false;
    }
    announce(*s, key);
    return true;
}

bool settings::erase(const std::string &key, plugin_abi::settings_origin origin)
{
    auto s = state();
    if (key.empty() || !s)
        return false;
    const settings_schema_item *item = lookup(*s, key, origin);
    if (!item)
        return false;
    const int n = origin == -1 ? settings_access::default_write_origin(*this) : origin;
    try {
        settings_access::remove(*this, *s, key, *item, n);
    } catch (const std::exception &e) {
        g_settings.log(0, mirn::format("cannot erase %1%: %2%", key, e.what()));
        return false;
    }
    announce(*s, key);
    return true;
}

} // namespace qel_light
