#pragma once
// The built-in "recording" plug-in's session: when a recording file starts
// (automatically at the session's start, after the peer's consent, or when
// the user picks a destination), how it resumes after a reconnect, how it
// stops, and the consent exchange with the peer's recording plug-in.
//
// Threads: "rec.data" goes straight to the current recorder (which writes
// on its own thread); everything else runs on the session's queued
// executor. The peer socket is the one field shared with the ABI threads,
// under the session's lock. Work that runs after close does nothing.
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <atomic>
#include <cstdint>

namespace plugin_recording {

extern std::atomic<int32_t> g_recording_socket_count;
extern std::atomic<int32_t> g_recording_session_count;
extern std::atomic<int32_t> g_recording_options_count;
extern std::atomic<int32_t> g_recording_remote_host_notify_count;

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program);

// Test seam: how long the session waits for the peer's host name (5000 ms).
void set_remote_host_wait_ms(int64_t ms);

} // namespace plugin_recording
