#include "flag.h"

#include "exception.h"
#include "fmt_dbg.h"
#include "lock.h"

#include <mirn-rpt/data/config_store.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace flag {

namespace {

const char k_store_path[] = "Qel Ondurix\\flags";

const char *copy_text(const char *text)
{
    if (!text)
        return nullptr;
    // Records are never freed, so neither are their texts.
    return ::strdup(text);
}

class registry;

class record final : public item_api {
public:
    record(registry *owner, const char *description, bool default_value, int32_t state)
        : m_default(default_value), m_state(state), m_description(description), m_registry(owner)
    {
    }

    int32_t fixed_value() const override { return 2; }
    bool enabled() const override
    {
        const int32_t state = m_state.load(std::memory_order_relaxed);
        return state != 0 ? state > 0 : m_default;
    }
    bool is_default() const override { return m_state.load(std::memory_order_relaxed) == 0; }
    void set(bool reset, bool value) override;
    const char *version() const override { return m_version; }
    int32_t code_registrations() const override { return m_code_registrations; }
    bool in_script() const override { return m_in_script; }
    bool default_value() const override { return m_default; }

    const char *description() const { return m_description; }

    bool m_default;
    std::atomic<int32_t> m_state;
    bool m_in_script = false;
    int32_t m_code_registrations = 0;
    const char *m_version = nullptr;
    const char *m_description;
    registry *m_registry;
};

class storage final : public item_storage_api {
public:
    storage(const std::string &path, xstd::StorageLocation location) : m_path(path), m_location(location)
    {
        xstd::list_config_values_ex(m_location, m_path, m_values);
    }

    void save(const char *key, item_api *r) override
    {
        const std::string value = r->is_default() ? "" : (r->enabled() ? "true" : "false");
        if (value.empty())
            m_values.erase(key);
        else
            m_values[key] = value;
        try {
            xstd::set_config_string_ex(m_location, m_path + "/" + key, value, xstd::file);
        } catch (const mirn::exception &e) {
            // The state is changed in memory all the same; the log tells why
            // it will not survive the process.
            mirn::fmt_dbg("flag").fmt_verbose("failed to store %1%: %2%", key, e.description());
        }
    }

    int32_t load(const char *key) override
    {
        auto found = m_values.find(key);
        if (found == m_values.end() || found->second.empty())
            return 0;
        return found->second == "true" ? 1 : -1;
    }

private:
    std::string m_path;
    xstd::StorageLocation m_location;
    std::map<std::string, std::string> m_values;
};

class registry final : public init_item_api {
public:
    explicit registry(item_storage_api *s) : m_storage(s) {}

    item_api *find(const char *description) override
    {
        const std::string key = impl::desc_to_key(description);
        mirn::rec_lock lock(m_mutex);
        auto found = m_map.find(key);
        return found == m_map.end() ? nullptr : found->second;
    }

    item_api *register_version(bool static_texts, const char *version, const char *description,
                               bool default_value) override
    {
        mirn::rec_lock lock(m_mutex);
        record *r = obtain(static_texts, description, default_value);
        if (version && !r->m_version)
            r->m_version = static_texts ? version : copy_text(version);
        return r;
    }

    item_api *register_item(const char *description, bool default_value) override
    {
        mirn::rec_lock lock(m_mutex);
        record *r = obtain(true, description, default_value);
        ++r->m_code_registrations;
        return r;
    }

    item_api *register_script(bool static_texts, const char *description, bool default_value) override
    {
        mirn::rec_lock lock(m_mutex);
        record *r = obtain(static_texts, description, default_value);
        r->m_in_script = true;
        return r;
    }

    void enumerate(void *context, void (*callback)(void *, const char *, item_api *)) override
    {
        std::vector<record *> copy;
        {
            mirn::rec_lock lock(m_mutex);
            for (auto &entry : m_map)
                copy.push_back(entry.second);
        }
        for (record *r : copy)
            callback(context, r->description(), r);
    }

    void store(const char *description, item_api *r) override
    {
        const std::string key = impl::desc_to_key(description);
        mirn::rec_lock lock(m_mutex);
        m_storage->save(key.c_str(), r);
    }

    void set(record *r, bool reset, bool value)
    {
        mirn::rec_lock lock(m_mutex);
        r->m_state.store(reset ? 0 : (value ? 1 : -1), std::memory_order_relaxed);
        m_storage->save(impl::desc_to_key(r->description()).c_str(), r);
    }

private:
    // Under the mutex. The first registration of a key fixes its default.
    record *obtain(bool static_texts, const char *description, bool default_value)
    {
        std::string key = impl::desc_to_key(description);
        auto found = m_map.find(key);
        if (found != m_map.end())
            return found->second;
        const int32_t state = m_storage->load(key.c_str());
        auto *r = new record(this, static_texts ? description : copy_text(description), default_value, state);
        m_map.emplace(std::move(key), r);
        return r;
    }

    mirn::rec_mutex m_mutex;
    item_storage_api *m_storage;
    std::map<std::string, record *> m_map;
};

void record::set(bool reset, bool value) { m_registry->set(this, reset, value); }

init_item_api *g_registry = nullptr;

void add_product_row(void *context, const char *version, const char *description)
{
    static_cast<init_item_api *>(context)->register_version(true, version, description, true);
}

void add_code_row(void *context, const char *description)
{
    static_cast<init_item_api *>(context)->register_item(description, false);
}

} // namespace

namespace {

// The unbound list and the process registry's creation. Never destroyed: a
// thread may still test an item while the process's statics go.
std::recursive_mutex &binding_mutex()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}

} // namespace

item::item(const char *description, bool default_value) : m_description(description), m_default(default_value)
{
    const std::lock_guard<std::recursive_mutex> lock(binding_mutex());
    item **head = first();
    m_next = *head;
    *head = this;
}

item **item::first()
{
    static item *head = nullptr;
    return &head;
}

void item::init_each_once(init_item_api *registry)
{
    const std::lock_guard<std::recursive_mutex> lock(binding_mutex());
    item **head = first();
    while (item *i = *head) {
        *head = i->m_next;
        i->m_next = nullptr;
        i->m_bound.store(registry->register_item(i->m_description, i->m_default), std::memory_order_release);
    }
}

bool item::enabled_unbound() const
{
    init_item_api *registry = mirn_flag_init_system();
    if (item_api *bound = m_bound.load(std::memory_order_acquire))
        return bound->enabled();
    if (registry)
        if (item_api *r = registry->find(m_description))
            return r->enabled();
    return m_default;
}

std::string impl::desc_to_key(const std::string &description)
{
    std::string key;
    key.reserve(description.size());
    bool copied = false;
    for (char ch : description) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            key += ch;
            copied = true;
        } else if (c >= 'A' && c <= 'Z') {
            key += char(c - 'A' + 'a');
            copied = true;
        } else {
            if (copied)
                key += '_';
            copied = false;
        }
    }
    if (!key.empty() && key.back() == '_')
        key.pop_back();
    return key;
}

item_storage_api *create_reg(const std::string &path, bool system)
{
    return new storage(path, system ? xstd::system : xstd::user);
}

init_item_api *create_api(item_storage_api *s) { return new registry(s); }

void use_registry(init_item_api *r)
{
    const std::lock_guard<std::recursive_mutex> lock(binding_mutex());
    if (!g_registry)
        g_registry = r;
}

void dump_to_log(init_item_api *r)
{
    if (!r)
        return;
    using by_description = std::map<std::string, item_api *>;
    std::map<std::string, by_description> sorted;
    r->enumerate(&sorted, [](void *context, const char *description, item_api *rec) {
        auto &out = *static_cast<std::map<std::string, by_description> *>(context);
        const char *version = rec->version();
        out[version ? version : "resolved"][description] = rec;
    });
    mirn::fmt_dbg log("flag");
    for (auto &version : sorted)
        for (auto &entry : version.second) {
            item_api *rec = entry.second;
            log.fmt_verbose("[%2% is_default: %4% enabled: %3% in_cpp: %5% in_script: %6%] %1%", entry.first,
                            version.first, rec->enabled(), rec->is_default(), rec->code_registrations(),
                            rec->in_script());
        }
}

} // namespace flag

flag::init_item_api *mirn_flag_init_system_full()
{
    using namespace flag;
    const std::lock_guard<std::recursive_mutex> lock(binding_mutex());
    if (!g_registry) {
        init_item_api *r = create_api(create_reg(k_store_path, true));
        qel_jox::jox_flags(r, add_product_row);
        qel_jox::jox_flags_cpp(r, add_code_row);
        g_registry = r;
    }
    item::init_each_once(g_registry);
    return g_registry;
}

// Programs define their own; test programs and tools that do not get the
// session host's behaviour.
__attribute__((weak)) flag::init_item_api *mirn_flag_init_system() { return mirn_flag_init_system_full(); }
