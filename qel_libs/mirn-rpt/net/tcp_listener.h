#pragma once
// TCP listening in two stages: create() resolves and binds (a bind failure
// reaches the caller at once), start() attaches the acceptor and starts
// accepting on the accept event threads.
//
// Contract:
// - create() binds one listening socket per resolved address (IPv6 ones
//   IPv6-only, SO_REUSEADDR, backlog 128); an address that fails is skipped
//   and the first failure is thrown only when none could be bound.
// - start() consumes the staged object (it deletes itself) and returns the
//   listener handle. Connections that arrived before start() wait in the
//   kernel's backlog and are accepted after it.
// - The acceptor's connected() runs once per connection on the new
//   transport's event thread, after the transport was initialised; it stores
//   the receiving sink in the out-handle. Its exceptions are dropped.
// - Dropping the last listener handle stops accepting and closes the
//   listening sockets (on their event threads); accepted connections are
//   independent and stay up.
// - accept failing for want of descriptors or memory (EMFILE, ENFILE,
//   ENOBUFS, ENOMEM) pauses that watch for 100 ms instead of spinning.
#include "netmt_transport.h"

#include <sys/socket.h>

#include <string>
#include <vector>

namespace mirn {

class i_tcp_listener : public virtual refc_obj_class {
public:
    struct port_type {
        int port = 0;
        bool ipv4 = false;
    };
    // Appends one entry per listening socket whose address can be read.
    virtual void get_port_type(std::vector<port_type> &out) = 0;
    virtual ~i_tcp_listener() = default;
};

class tcp_bind_staged {
public:
    virtual ~tcp_bind_staged() = default;
    // Consumes this object (deleted before return).
    virtual refc_obj<i_tcp_listener> start(const refc_obj<i_netmt_accept_connection> &acceptor) = 0;

    // An empty host binds the wildcard addresses; throws the resolver's or
    // the first bind failure.
    static tcp_bind_staged *create(int port, const std::string &host);
};

// The accept call the watches use (tests inject EMFILE and count calls).
// Null restores the system's.
void set_tcp_accept_function(int (*accept_function)(int fd, struct sockaddr *address, socklen_t *length));

// How long a watch pauses after accept ran out of descriptors or memory.
inline constexpr int tcp_accept_pause_ms = 100;

} // namespace mirn
