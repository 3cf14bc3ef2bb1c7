#pragma once
// rptTransport and rptTransportSink: how everything above the network engine
// sees one connection to a relay server, a duplex byte or message pipe that
// reports to one sink. Both travel as mirn::object handles.
//
// Contract:
// - send() queues and never waits for the network; it may throw.
// - The sink hears received() any number of times, queue_empty() whenever
//   the send queue drained, and broken() once when the transport is gone
//   (after disconnect() or a network error); nothing follows broken().
// - Exceptions a sink throws are swallowed by the transport.
// - ioctl() takes a named request in the packet encoding (the command name
//   first); unknown requests throw.
// - Implementations say on which thread and under which lock they call the
//   sink; the network adapter calls it on its connection executor with the
//   library's global lock held.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>

#include <cstdint>
#include <string>

class rptTransportSink {
public:
    // The object's log tag (empty by default).
    virtual const std::string &obj_tag();
    // Data arrived, in the chunks the transport got it.
    virtual void received(const mirn::netbuf &data) = 0;
    virtual void broken() = 0;
    virtual void queue_empty() = 0;
    virtual ~rptTransportSink() = default;

    static const std::string g_empty_string;
};

class rptTransport {
public:
    virtual void send(const mirn::netbuf &data) = 0;
    // Closes the connection; the sink gets broken() once.
    virtual void disconnect() = 0;
    // An empty handle detaches the sink.
    virtual void set_sink(mirn::object<rptTransportSink> sink) = 0;
    // Destroying a transport disconnects it.
    virtual ~rptTransport() = default;
    // Small writes go out at once (TCP_NODELAY).
    virtual void no_delay() = 0;
    // mirn::relative_time of the last data received (creation before any).
    virtual int64_t last_received() = 0;
    virtual void ioctl(const std::string &request, std::string &answer) = 0;
};
