#pragma once
// Feature flags: behaviour changes guarded by a dated description (for
// example "2017-03-16 automatic key upgrade"), on or off by an override in
// the system configuration store ("Qel Ondurix\flags/<key>": "true" on, any
// other non-empty value off) or else by their default.
//
// Code tests a flag through a static flag::item. All items of a process bind
// to one registry, which the program creates at start-up (its
// mirn_flag_init_system) with the product's flag tables; a plug-in binds its
// items to its host's registry, so one process has one set of flags.
//
// The three interfaces below cross library copies (a plug-in calls the
// host's objects), so they are tables of virtual operations in a fixed slot
// order with no destructor slot; nothing ever deletes through them.
//
// Concurrency: the registry's recursive mutex guards its map, registrations,
// set and store; enabled() reads the state without it. A bound item's test
// is one atomic load and one indirect call. Binding may happen on any thread:
// an item binds on its first test when the program had not bound it (an
// item of a plug-in loaded later, a program without start-up binding), so the
// unbound list and the process registry's creation are under a lock of
// their own.
#include <atomic>
#include <cstdint>
#include <string>

namespace flag {

class init_item_api;

// A flag record.
class item_api {
public:
    virtual int32_t fixed_value() const = 0;        // 0: always 2
    virtual bool enabled() const = 0;               // 1
    virtual bool is_default() const = 0;            // 2
    virtual void set(bool reset, bool value) = 0;   // 3: reset drops the override
    virtual const char *version() const = 0;        // 4: null when none
    virtual int32_t code_registrations() const = 0; // 5
    virtual bool in_script() const = 0;             // 6
    virtual bool default_value() const = 0;         // 7

protected:
    ~item_api() = default;
};

// The registry of a process.
class init_item_api {
public:
    // 0: null when the description's key is unknown.
    virtual item_api *find(const char *description) = 0;
    // 1: static_texts keeps the caller's texts instead of copying them.
    virtual item_api *register_version(bool static_texts, const char *version, const char *description,
                                       bool default_value) = 0;
    // 2: a registration by compiled code; the description is static text.
    virtual item_api *register_item(const char *description, bool default_value) = 0;
    // 3
    virtual item_api *register_script(bool static_texts, const char *description, bool default_value) = 0;
    // 4: the callback runs outside the registry mutex and may call it.
    virtual void enumerate(void *context,
                           void (*callback)(void *context, const char *description, item_api *record)) = 0;
    // 5: saves the record's override under the description's key.
    virtual void store(const char *description, item_api *record) = 0;

protected:
    ~init_item_api() = default;
};

// Where overrides live.
class item_storage_api {
public:
    virtual void save(const char *key, item_api *record) = 0; // 0
    virtual int32_t load(const char *key) = 0;                 // 1: 0, 1 or -1

protected:
    ~item_storage_api() = default;
};

// A flag as code tests it; declared static next to the code.
class item {
public:
    // Pushes the item at the head of the unbound list (static initialisation).
    item(const char *description, bool default_value);
    item(const item &) = delete;
    item &operator=(const item &) = delete;

    bool enabled() const
    {
        if (item_api *bound = m_bound.load(std::memory_order_acquire))
            return bound->enabled();
        return enabled_unbound();
    }

    static item **first();
    // Binds every item still in the unbound list to the registry.
    static void init_each_once(init_item_api *registry);

    const char *description() const { return m_description; }

private:
    bool enabled_unbound() const;

    const char *m_description;
    bool m_default;
    std::atomic<item_api *> m_bound{nullptr};
    item *m_next = nullptr;
};

namespace impl {
std::string desc_to_key(const std::string &description);
}

// Storage over the store's path in the system (true) or user store, with the
// values stored directly under the path loaded once.
item_storage_api *create_reg(const std::string &path, bool system);
// A new empty registry that keeps the storage for ever.
init_item_api *create_api(item_storage_api *storage);
// Every flag into the error log, sorted by version then description.
void dump_to_log(init_item_api *registry);
// Makes `registry` (a host's, handed over by the plug-in binding) the one
// that mirn_flag_init_system_full returns, when no registry exists yet.
void use_registry(init_item_api *registry);

} // namespace flag

// The process's registry: created with the stored overrides and the product
// tables on the first call, binding unbound items on every call.
flag::init_item_api *mirn_flag_init_system_full();
// Each program defines it (init_hooks.h); the library's own definition is
// weak and returns mirn_flag_init_system_full().
flag::init_item_api *mirn_flag_init_system();

namespace qel_jox {
void jox_flags(void *context, void (*add)(void *context, const char *version, const char *description));
void jox_flags_cpp(void *context, void (*add)(void *context, const char *description));
} // namespace qel_jox
