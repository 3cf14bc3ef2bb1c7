#pragma once
// The shared state of one port forwarding socket ("common") and the tunnel
// connections it carries: the receive ends (data from the peer for a local
// TCP end), the send ends (a local TCP end read and relayed to the peer),
// the rule listeners, the programs started for rules, and the socket's
// lifecycle (linked, ready, closed).
//
// Threads and order:
// - Status writes, state commands, the start-up task, listener stops and
//   session stops run in posting order on the socket's queued executor.
// - Channel packets arrive on the host's channel thread; TCP callbacks on
//   the TCP engine's event threads. The maps, permissions and marks are
//   guarded by one recursive mutex, never held while sending on TCP or on
//   the channel.
// - A rule start waits for its program's launch, which runs on the
//   scheduler pool.
//
// Bounds: per connection, "r" data queued before its TCP end is up and
// bytes handed to the TCP end but not yet written are each limited
// (set_relay_limit, 16 MiB by default); past either the connection closes
// with a reason. A socket carries at most set_connection_limit connections
// (256 by default).
#include "pf_rules.h"

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/json_element.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace plugin_port_forward {

extern std::atomic<int32_t> g_socket_count;     // "port_forward_socket_count"
extern std::atomic<int32_t> g_session_count;    // "port_forward_session_count"
extern std::atomic<int32_t> g_commands_count;   // "port_forward_commands_count"
extern std::atomic<int32_t> g_common_count;     // "port_forward_common_counter"
extern std::atomic<int32_t> g_weak_count;       // "port_forward_weak_counter"
extern std::atomic<int32_t> g_connection_count; // "port_forward_connection_counter"
extern std::atomic<int32_t> g_connector_count;  // "port_forward_connector_counter"

void set_relay_limit(size_t bytes);
void set_connection_limit(size_t count);
// How long an outgoing connect may take (20000 ms unless a test changes it).
void set_connect_timeout_ms(long long ms);

class common;

// The plug-in's session factory.
plugin_abi::session_plugin_ifc *make_port_forward_session(plugin_abi::session_program_ifc *program);

// The socket's part: created at attach, linked when the channel is up,
// fed the channel's packets, closed once.
class pf_socket_state {
public:
    pf_socket_state(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *channel);
    ~pf_socket_state();
    pf_socket_state(const pf_socket_state &) = delete;
    pf_socket_state &operator=(const pf_socket_state &) = delete;

    void linked();
    void received(mirn::netbuf &packet);
    void closed();

    std::shared_ptr<common> shared() const { return m_common; }

private:
    std::shared_ptr<common> m_common;
};

} // namespace plugin_port_forward
