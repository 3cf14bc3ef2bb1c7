#pragma once
// The MTU setting of a new TCP connection: the largest write and a send
// buffer of one and a half times it.
//
// Linux holds a send buffer exactly only for an even size between the floor
// a socket reports and net.core.wmem_max; the TCP engine closes a connection
// whose buffer does not read back as asked. So the buffer asked for is
// brought into that range first (logged), and a failing setting never
// fails the connection.
#include <mirn-rpt/net/netmt_transport.h>

namespace mirn {

// mtu <= 0: nothing is applied and nothing logged.
refc_obj<i_netmt_connection_settings> create_tcp_socket_csettings(int mtu);

// The even send-buffer size nearest to `wanted` that this system holds
// exactly: within [floor, ceiling] as a probe socket reports them.
int held_send_buffer(int wanted);

} // namespace mirn
