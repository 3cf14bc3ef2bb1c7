#pragma once
// rptMsg: named messages over one message-preserving relay transport (the
// "QELMSG" service). A message is the caller's packed values, then the name
// as a packed string, then the packed int 0; the receiver pops the trailer
// and the name and hands the rest to its sink.
//
// Guarantees: received() runs under the library's global lock and calls the
// sink there; an exception from the sink stops the endpoint. stop() (also
// through broken()) disconnects the transport and tells the sink stopped()
// once; later sends throw "send".
//
// rptMsgCall builds one outgoing message: push values into `payload`, then
// apply operator! to send it. It keeps the endpoint alive while it lives.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <string>

namespace mirn {

class rptMsg;

class rptMsgSink {
public:
    virtual ~rptMsgSink() = default;
    virtual void stopped() = 0;
    // `payload` is the message with its name and trailer removed.
    virtual void message(object<rptMsg> endpoint, std::string name, netbuf &payload) = 0;
};

class rptMsgCall {
public:
    rptMsgCall(object<rptMsg> msg, std::string name);
    // Sends the payload under the name; throws "send" when the endpoint is
    // stopped.
    void operator!();

    object<rptMsg> msg;
    std::string name;
    netbuf payload;
};

class rptMsg : public rptTransportSink {
public:
    explicit rptMsg(object<rptMsgSink> sink);
    ~rptMsg() override;

    // The caller has already made this endpoint the transport's sink.
    void start(object<rptTransport> transport);
    // Appends the name and the trailer to `payload` and sends it.
    void send(std::string name, netbuf &payload);
    rptMsgCall call(std::string name);
    void stop();

    void received(const netbuf &message) override;
    void broken() override;
    void queue_empty() override;

    // The wire form, built in one place.
    static void frame(netbuf &payload, const std::string &name);

private:
    object<rptMsgSink> m_sink;
    object<rptTransport> m_transport;
};

} // namespace mirn
