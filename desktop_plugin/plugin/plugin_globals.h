#pragma once
// What the desktop plug-in keeps for the life of its process: the host's
// interface (set once by the entry, never released), the seven instance
// counters the host reads by name, the plug-in's feature flags and the
// translation of its texts through the host.
//
// Counters change atomically from any thread; every counted class holds an
// `instance_count` member, so a count is the number of live objects.
#include <mirn-rpt/core/flag.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace plugin_abi {
class init_ifc;
}

namespace desktop {

// Null until load_plugin_v4 ran (tests set it to their own host).
extern plugin_abi::init_ifc *g_host;

extern std::atomic<int32_t> g_restart_enabled_changed_count;
extern std::atomic<int32_t> g_socket_count;
extern std::atomic<int32_t> g_socket_options_count;
extern std::atomic<int32_t> g_session_count;
extern std::atomic<int32_t> g_actions_count;
extern std::atomic<int32_t> g_kvsc_trans_count;
extern std::atomic<int32_t> g_kvsc_sink_count;

struct named_counter {
    const char *name;
    std::atomic<int32_t> *counter;
};
// The seven counters in their registration order.
const named_counter *counter_table(int *count);

template <std::atomic<int32_t> *C>
struct instance_count {
    instance_count() { C->fetch_add(1); }
    instance_count(const instance_count &) { C->fetch_add(1); }
    instance_count &operator=(const instance_count &) = default;
    ~instance_count() { C->fetch_sub(1); }
};

// The plug-in's flags; each registered off, the host's registration of the
// same description decides inside a session host.
extern flag::item flag_move_restart_resume;
extern flag::item flag_kvsc_daemon_streaming;
extern flag::item flag_separate_effects;
extern flag::item flag_remove_cmd_on_headless;
extern flag::item flag_topbar_cmd_lines;
extern flag::item flag_empty_desktop_drivers;
extern flag::item flag_restore_control_on_record;
extern flag::item flag_simplify_view_rec;
extern flag::item flag_norestart_all;
extern flag::item flag_clear_clipboard;
extern flag::item flag_lock_ready_access;
extern flag::item flag_viewer_clipboard_default;
extern flag::item flag_automatic_keyboard;

// The host's translation of `text` in the context "desktop"; the text
// itself without a host or when the host cannot translate it.
std::string translate(const std::string &text);

} // namespace desktop
