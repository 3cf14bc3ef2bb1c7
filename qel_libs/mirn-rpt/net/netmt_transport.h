#pragma once
// Network transports and their sinks: the shape every connection of the
// remote-access programs takes, whatever carries it (TCP, TLS, tunnels).
//
// Contract:
// - Objects are reference counted (refc_obj_class, virtual base) and travel
//   as refc_obj<T> handles; an empty handle throws "get".
// - Opening: a connector calls exactly one of failed() and connected() on
//   its i_netmt_connect_sink, once, and then drops it. In connected() the
//   callee keeps the transport handle if it wants to send and stores in the
//   output handle the sink for this connection; the transport delivers to
//   whatever that handle holds when connected() returns.
// - Delivery: a transport calls its sink only on its own executor
//   (get_executor(); for TCP the socket event listener thread that owns the
//   socket, which must never block). received() and queue_empty() come any
//   number of times, then error() at most once, last. The transport drops
//   its sink handle before or while calling error(), which breaks the
//   sink -> transport -> sink cycle.
// - Users may call send(), ioctl(), get_executor() and disconnect() from any
//   thread at any time; after error() nothing reaches the sink any more.
// - Exceptions a sink throws are swallowed by whoever called it.
//
// Completion tokens (netmt_packet_handled, a refc_voidp):
// - with received(): the token stands for the delivered bytes; while any copy
//   lives the bytes count as unhandled (a transport with a limit pauses
//   reading at it). A sink that keeps no copy lets the bytes count as
//   handled when received() returns. A token may be released on any thread.
// - with send(): released when the transport is done with the buffer, after
//   its last byte was written or when the connection closed with it still
//   queued. It is no proof of delivery.
//
// Every transport, sink and accept callback (connect sinks and wrappers
// included) is counted in g_netmt_transport_counter, g_netmt_sink_counter or
// g_netmt_accept_connection_counter while it lives.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <string>

namespace mirn {

using netmt_packet_handled = refc_voidp;

class i_netmt_obj_base : public virtual refc_obj_class {
public:
    // A short tag for log lines; empty by default.
    virtual const std::string &obj_tag();
    virtual ~i_netmt_obj_base() = default;

    static const std::string g_empty_string;
};

// The receiving side of one connection.
class i_netmt_sink : public i_netmt_obj_base {
    object_counter<&g_netmt_sink_counter> m_counter;

public:
    virtual ~i_netmt_sink() = default;
    // The connection ended or failed; nothing follows.
    virtual void error(const exception &e) = 0;
    // Bytes arrived; the sink may take the buffer's bytes and the token.
    virtual void received(netbuf &data, netmt_packet_handled &token) = 0;
    // A flush that started with a non-empty send queue left it empty.
    virtual void queue_empty() = 0;
};

// A sink whose callbacks must run on an executor of its own choosing. Hand
// a transport forward_to_executor(), never the sink itself.
class i_netmt_executor_sink : public virtual i_netmt_sink {
public:
    // Asked on the transport's thread for every callback.
    virtual executor get_executor() = 0;
    virtual ~i_netmt_executor_sink() = default;

    // A forwarding sink holding this one: each callback is posted, with its
    // data and token, to get_executor() and runs there in posting order
    // (when that executor keeps order); exceptions from the target are
    // dropped. After a forwarded error() the forwarding sink lets go of the
    // target and ignores every later callback. The target lives until every
    // posted callback has run; a token posted with received() is released
    // on the target's executor, after the target's received() returned.
    refc_obj<i_netmt_sink> forward_to_executor();
};

// The callback for an established connection (servers, and connectors
// through i_netmt_connect_sink).
class i_netmt_transport;
class i_netmt_accept_connection : public i_netmt_obj_base {
    object_counter<&g_netmt_accept_connection_counter> m_counter;

public:
    virtual ~i_netmt_accept_connection() = default;
    virtual void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) = 0;
};

// The callback of an asynchronous connect: exactly one of failed() and
// connected(), once.
class i_netmt_connect_sink : public virtual i_netmt_accept_connection {
public:
    virtual void failed(const exception &e) = 0;
    virtual ~i_netmt_connect_sink() = default;
};

// Named requests on a transport. An unknown request leaves the answer empty
// or throws "ioctl" (TCP and the HTTP tunnel throw); callers that probe
// treat both as "not supported".
class i_netmt_ioctl {
public:
    virtual ~i_netmt_ioctl() = default;
    virtual void ioctl(const std::string &request, std::string &answer) = 0;
};

// One connection.
class i_netmt_transport : public virtual refc_obj_class, public virtual i_netmt_ioctl {
    object_counter<&g_netmt_transport_counter> m_counter;

public:
    virtual ~i_netmt_transport() = default;
    void ioctl(const std::string &request, std::string &answer) override = 0;
    // Queues the data; takes the buffer's bytes and the token.
    virtual void send(netbuf &data, netmt_packet_handled &token) = 0;
    // Closes the connection; the sink then hears error() (TCP: "disconnect").
    virtual void disconnect() = 0;
    // Where the transport does its work and calls its sink.
    virtual executor get_executor() = 0;

    // send() with an empty token.
    void send(netbuf &data);
};

// Settings applied to a just-connected transport.
class i_netmt_connection_settings : public virtual refc_obj_class {
public:
    virtual void apply(const refc_obj<i_netmt_transport> &transport) = 0;
    virtual ~i_netmt_connection_settings() = default;

    // With empty settings the very sink given; otherwise a filter that
    // applies the settings to the new transport (an exception from apply()
    // is dropped: a failed setting does not fail the connection) and then
    // passes connected() on. failed() and obj_tag() pass through.
    static refc_obj<i_netmt_connect_sink> create_netmt_connect_sink_filter(
        const refc_obj<i_netmt_connect_sink> &sink, const refc_obj<i_netmt_connection_settings> &settings);
};

// The second handle of a staged connect time-out.
class i_netmt_connect_sink_frontend : public virtual refc_obj_class {
public:
    virtual refc_obj<i_netmt_connect_sink> wrap(const refc_obj<i_netmt_connect_sink> &sink) = 0;
    virtual ~i_netmt_connect_sink_frontend() = default;
};

// A token that holds a counted object: releasing the last copy of the
// token drops the token's reference on the object.
template <class T>
netmt_packet_handled make_packet_handled(const refc_obj<T> &object)
{
    return refc_voidp::from(object);
}

} // namespace mirn

namespace mirn {
// The buffer's raw content, leaving the buffer empty but usable.
inline void *take_content(netbuf &data)
{
    netbuf taken;
    taken.swap(data);
    return taken.detach_ptr();
}
} // namespace mirn
