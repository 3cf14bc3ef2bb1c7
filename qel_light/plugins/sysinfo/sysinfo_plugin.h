#pragma once
// The built-in "sysinfo" plug-in: each end of a session sees the other
// computer. Every socket is at once a requester (driven by the local user
// interface through the state callbacks "detailed_report", "cancel",
// "remote_log" and "tracking" on the node "sysinfo") and a responder
// (answering the peer's requests from its collector).
//
// Threads: ABI calls copy their arguments and post the work to the socket's
// queued executor, which runs received messages, the start packet and the
// tracking continuations one at a time; reports are made on the scheduler
// pool; state callbacks run on the caller's thread. The socket's recursive
// mutex guards the channel, the program interface, the collector, the
// report table, the last report id, the level futures and the tracking
// generation; sends take their reference under it and send outside it.
//
// Bounds of our own: a peer's gzip report or log is inflated up to the
// output cap (64 MiB unless set); past it the message is refused as bad gzip
// would be (no file, no state). Objects from the peer are at most 1 MiB
// packed and 16 levels deep. "remote.<id>" keys are written only for ids
// this socket asked for (0 to the last report id). Received files are
// written 0600 under a temporary name without following links and get the
// user's umask mode at the rename. A peer's "short" status text is escaped
// before it becomes markup. The peer's report requests of one session run
// one at a time; up to four more wait for it in order, and one beyond those
// is answered "faled" then "delete" at once. A log file from the peer is
// taken only while our "remote_log" request is outstanding, once per request.
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace plugin_sysinfo {

extern std::atomic<int32_t> g_sysinfo_socket_count;  // "sysinfo_socket_count"
extern std::atomic<int32_t> g_sysinfo_session_count; // "sysinfo_session_count"

inline constexpr int32_t protocol_level = 11;

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program);

// The peer's host name from its summary ("sysinfo.simple.host" of the
// session), empty until the summary has come: the computer identifier other
// plug-ins name the peer by.
std::string peer_host(plugin_abi::session_program_ifc *program);

// The largest inflated report or log of the peer accepted, in bytes: the
// system store's count at `inflate_max_key`, 64 MiB when it is unset or no
// positive number. Read for each message, so a change holds from the next.
inline constexpr const char *inflate_max_key = "/qellight/sysinfo/inflate_max_bytes";
inline constexpr uint64_t default_inflate_max = uint64_t(64) << 20;
uint64_t inflate_cap();

// Test seam: the suffix of a received file's temporary name (the default,
// empty, draws a random one per file).
void set_temp_suffix(const std::string &suffix);

} // namespace plugin_sysinfo
