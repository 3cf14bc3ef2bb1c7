#pragma once
// The relay transport over a connected network transport (TCP, TLS, the
// HTTP and WebSocket tunnels), and the bridge that lets a thread start an
// asynchronous connect and wait for the resulting relay transport.
//
// Contract of the adapter (netmt_2_tr):
// - Every network callback is posted to the connection executor given to the
//   connect sink and runs there, in arrival order, under the library's
//   global lock; so does every operation a user calls, on the user's thread.
//   Network threads never take the global lock.
// - The sink gets the chunks exactly as the network delivered them; each
//   chunk's completion token is released when the sink's received()
//   returns, which paces the network's reading. Exceptions of the sink are
//   swallowed: the next chunk still comes.
// - Ownership: the adapter owns the network transport, whose sink owns the
//   adapter again; disconnect() or a network error cuts the cycle. The sink
//   hears broken() once, whichever comes first and however often.
// - After the cut, send(), no_delay() and ioctl() throw "get"; set_sink()
//   only stores.
// - ioctl(): "get_dst" and "get_src" answer the peer's or our IPv4 address
//   (uint32) and port (uint16) in the packet encoding; "set_sndbuf" takes a
//   packed int32 and sets the send buffer; anything else throws "ioctl".
//   All three need a TCP control interface below ("get_tcp_socket_interface"
//   otherwise).
//
// Contract of the connect sink:
// - wait_transport() blocks until the connector reported (no time-out of
//   its own: wrap the network sink in a connect time-out) and returns the
//   adapter or throws the reported failure. A failure wins over a result.
// - A result that a later connected() replaces, or that loses to a
//   failure, is disconnected, so no socket stays open unowned.
#include "rpt_transport.h"

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/net/netmt_transport.h>

#include <atomic>

namespace mirn {

class netmt_2_tr : public rptTransport {
public:
    explicit netmt_2_tr(const refc_obj<i_netmt_transport> &transport);
    ~netmt_2_tr() override;

    void send(const netbuf &data) override;
    void disconnect() override;
    void set_sink(object<rptTransportSink> sink) override;
    void no_delay() override;
    int64_t last_received() override;
    void ioctl(const std::string &request, std::string &answer) override;

    // The sink before the adapter is shared with anyone; takes no lock, so
    // a network thread may call it.
    void preset_sink(const object<rptTransportSink> &sink) { m_sink = sink; }

    // The network side: the sink handed to the network transport.
    class fwdsink;

private:
    friend class fwdsink;
    refc_obj<i_netmt_transport> m_transport;
    object<rptTransportSink> m_sink;
    std::atomic<int64_t> m_last_received;
};

class rpt_netmt_connect_sink : public virtual refc_obj_class {
public:
    virtual object<rptTransport> wait_transport() = 0;
    // Stores the sink of the coming connection and returns the network
    // connect sink to hand (maybe wrapped) to a connector.
    virtual refc_obj<i_netmt_connect_sink> make_connect_sink(const object<rptTransportSink> &sink) = 0;
    virtual ~rpt_netmt_connect_sink() = default;

    // name: the log tag; ex: where the connection's callbacks run.
    static refc_obj<rpt_netmt_connect_sink> create(const std::string &name, const qexecutor &ex);
};

} // namespace mirn
