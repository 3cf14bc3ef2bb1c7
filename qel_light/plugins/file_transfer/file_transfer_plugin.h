#pragma once
// The built-in "file_transfer" plug-in: the session object, its socket
// object and the registration. Files and folders travel between the two
// sides of a session (ft_transfer.h) over the plug-in's peer channel
// (ft_protocol.h); the session's node "file_transfer" carries the
// transfers' state and the callbacks of the user interface.
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <atomic>
#include <cstdint>

namespace plugin_file_transfer {

extern std::atomic<int32_t> g_socket_count;  // "file_transfer_socket_count"
extern std::atomic<int32_t> g_options_count; // "file_transfer_options_count"
extern std::atomic<int32_t> g_session_count; // "file_transfer_session_count"

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program);

} // namespace plugin_file_transfer
