#pragma once
// The built-in "chat" plug-in: the session's text chat between the
// operator's side ("client") and the supported computer's side ("desk"),
// and the session's line log. Every handled line is stored under the
// session's node "chat" / "lines", sent to the peer unless it says not to,
// fed to the recorder ("rec.data") and, unless it is attached history,
// passed to the host's listeners ("chat.live").
//
// Threads: option callbacks run on the caller's thread, "chat.append" on the
// host's callback thread, peer lines on the host's channel thread. The peer
// channel is the only state those share; it is guarded by the session's
// reader-writer lock and sent on outside it.
//
// Bounds of our own: a peer line longer than 64 KiB is dropped (its length
// is logged); "lines" keeps the newest 10,000 lines. No log line carries a
// line's text.
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace plugin_chat {

using string_map = std::map<std::string, std::string>;

extern std::atomic<int32_t> g_chat_common_count;  // "chat_common_count"
extern std::atomic<int32_t> g_chat_socket_count;  // "chat_socket_count"
extern std::atomic<int32_t> g_chat_session_count; // "chat_session_count"
extern std::atomic<int32_t> g_chat_options_count; // "chat_options_count"

// The prefixes a line is shown with.
extern const char *const k_client_prefix; // coloured
extern const char *const k_desk_prefix;
std::string prefix_for(const std::string &origin, const std::string &header);

// Make line: byte-order mark removed, line breaks as "<br/>", the prefix
// read back. `local_side` is "client" or "desk".
string_map make_line(std::string text, const std::string &local_side);
// Reads a known prefix off "text" into "origin" (and "header"), then fills
// an empty "remote".
void read_prefix_back(string_map &record, const std::string &local_side);
// Peer text made safe to show as markup: every piece between the sender's
// "<br/>" escaped.
std::string escape_peer_text(const std::string &text);

// The transcript of the stored lines of a "chat" node's "lines" value.
std::string transcript_of(const qeljson::element &lines);

// Test seams: the most lines kept (10,000 by default) and the largest peer
// line (64 KiB by default).
void set_line_limit(size_t lines);
void set_peer_line_limit(size_t bytes);

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program);

} // namespace plugin_chat
