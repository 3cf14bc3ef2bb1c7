#pragma once
// What the built-in session plug-ins share: their information documents
// packed to a fixed size, the named counters they publish, the defaults they
// write at registration, and the live-instance counting of their objects.
//
// Guarantees: every function runs on the host's start-up thread before any
// session exists (registration) or on any thread (counting); none lets an
// exception escape except packed_info, whose failure is a build fault.
#include <qel_light/common/init_ifc.h>

#include <mirn-rpt/data/json_element.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace builtin {

qeljson::element text(const std::string &s);

// The members of an information document that differ between plug-ins.
struct info_text {
    std::string name;
    std::string visible_name;
    std::string version = "4.4.1823.32";
    std::string release = "2019-01-22";
    qeljson::element settings; // null: an empty object
    qeljson::element features; // null: an empty object
};

// The document (features_root, info, settings, features) in its packed form
// of exactly `size` bytes: the build text is padded with blanks until it
// fits. Throws std::logic_error when no padding reaches the size.
std::string packed_info(const info_text &t, size_t size);

// The block of an information function, made once and never freed.
const void *info_block(const std::string &block, int32_t *size);

// A setting of a document: type, label, optional default and "cmd" mapping.
qeljson::element setting(const std::string &type, const std::string &label, const char *default_value = nullptr);
qeljson::element connect_cmd(const char *key = nullptr, const char *on_empty = nullptr);
qeljson::element permission(const std::string &label, const std::string &default_value = "true");

// Publishes the counters through the host, in the order given.
void publish_counters(std::initializer_list<std::pair<const char *, std::atomic<int32_t> *>> counters);

// register_plugin through the host; 1 without a host.
int32_t register_with_host(const char *name, plugin_abi::session_factory factory, plugin_abi::info_function info);

// Writes a default setting (origin of the defaults) on the root state;
// failures are swallowed.
void set_default(const std::string &key, const std::string &value);

// The user's Desktop folder; empty when there is none.
std::string desktop_folder();

// Counts live objects of a kind: one up at construction, one down at the end.
template <std::atomic<int32_t> *Counter>
struct counted {
    counted() { Counter->fetch_add(1); }
    counted(const counted &) { Counter->fetch_add(1); }
    counted &operator=(const counted &) { return *this; }
    ~counted() { Counter->fetch_sub(1); }
};

} // namespace builtin
