#pragma once
// Outgoing TCP connections without blocking the caller.
//
// Contract: tcp_connect returns at once; exactly one of the sink's failed()
// and connected() is called, once. The name is resolved on the engine's
// resolver pool; the addresses are then tried in the resolver's order, each
// attempt given 500 ms before the next address is tried as well, and an
// attempt that fails early starts the next at once. The first attempt to
// connect wins: its socket becomes a tcp_socket, initialised on its event
// thread, where connected() is called (the sink stores the receiving sink
// in the out-handle). Later successes are closed unreported. When every
// address failed, failed() gets the first error in time (on a connect-pool
// thread; on a resolver-pool thread when resolution failed). There is no
// time-out here: callers wrap their sink in a connect time-out. Exceptions
// thrown by the sink are dropped.
#include "netmt_transport.h"

#include <string>

namespace mirn {

void tcp_connect(const refc_obj<i_netmt_connect_sink> &sink, const std::string &host, int port);

// How long an attempt runs alone before the next address is tried too.
inline constexpr int tcp_connect_stagger_ms = 500;

} // namespace mirn
