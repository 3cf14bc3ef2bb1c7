#pragma once
// The host's named counters of live plug-in interface objects and calls,
// registered under their names by the plug-in start-up and reported by the
// host callback "dump_counters".
#include <atomic>
#include <cstdint>

namespace qel_light {

extern std::atomic<int32_t> g_state_ifc_count;           // "state_ifc_count"
extern std::atomic<int32_t> g_session_program_ifc_count; // "session_program_ifc_count"
extern std::atomic<int32_t> g_socket_trans_ifc_count;    // "socket_trans_ifc_count"
extern std::atomic<int32_t> g_plugin_prepare_count;      // "plugin_prepare_count": only goes up
extern std::atomic<int32_t> g_broadcast_state_count;     // "broadcast_state_count"
extern std::atomic<int32_t> g_broadcast_return_count;    // "broadcast_return_count"
extern std::atomic<int32_t> g_broadcast_count;           // "broadcast_count": nothing changes it

} // namespace qel_light
