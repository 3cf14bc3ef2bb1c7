#pragma once
// A typed TCP control object over any transport that answers the
// "tcpip::tcp..." control requests (a TCP transport, or a layer over one
// that passes requests down). Every call only sends a request down with
// ioctl on the caller's thread, so it never waits for the socket's thread;
// setters are posted there and a failure ends the connection instead of
// reaching the caller. Holding the object keeps the transport alive.
#include "netmt_transport.h"
#include "tcp_engine.h"

namespace mirn {

class i_tcp_socket_interface_handle : public virtual tcp_socket_interface, public virtual refc_obj_class {};

// Throws "get_tcp_socket_interface" when the transport answers "tcpip::tcp"
// with nothing; an exception from its ioctl passes through. Setters throw
// their own name when a request is answered with nothing.
refc_obj<i_tcp_socket_interface_handle> get_tcp_socket_interface(const refc_obj<i_netmt_transport> &transport);

} // namespace mirn
