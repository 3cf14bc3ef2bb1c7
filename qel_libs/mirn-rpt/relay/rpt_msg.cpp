#include <mirn-rpt/relay/rpt_msg.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>

#include <utility>

namespace {

struct global_lock {
    global_lock() { mirn::mirn_lock(); }
    ~global_lock() { mirn::mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

} // namespace

namespace mirn {

rptMsgCall::rptMsgCall(object<rptMsg> m, std::string n) : msg(std::move(m)), name(std::move(n)) {}

void rptMsgCall::operator!()
{
    msg->send(name, payload);
}

rptMsg::rptMsg(object<rptMsgSink> sink) : m_sink(std::move(sink)) {}

rptMsg::~rptMsg() = default;

void rptMsg::start(object<rptTransport> transport)
{
    global_lock hold;
    m_transport = std::move(transport);
}

void rptMsg::frame(netbuf &payload, const std::string &name)
{
    mirn_packet<std::string>::push(payload, name);
    mirn_packet<int>::push(payload, 0);
}

void rptMsg::send(std::string name, netbuf &payload)
{
    frame(payload, name);
    global_lock hold;
    if (!m_transport)
        throw exception::function("send");
    object<rptTransport> transport = m_transport;
    transport->send(payload);
}

rptMsgCall rptMsg::call(std::string name)
{
    return rptMsgCall(object<rptMsg>(this), std::move(name));
}

void rptMsg::stop()
{
    fmt_dbg("mirn::rptMsg::stop").fmt_verbose("stop");
    object<rptTransport> transport;
    object<rptMsgSink> sink;
    {
        global_lock hold;
        transport = std::exchange(m_transport, object<rptTransport>());
        sink = std::exchange(m_sink, object<rptMsgSink>());
    }
    if (transport) {
        try {
            transport->disconnect();
        } catch (...) {
        }
    }
    if (sink) {
        try {
            sink->stopped();
        } catch (...) {
        }
    }
}

void rptMsg::received(const netbuf &message)
{
    bool failed = false;
    {
        global_lock hold;
        netbuf payload(message);
        std::string name;
        // A message without trailer or name still reaches the sink, with
        // the name as far as it could be read (empty).
        try {
            int trailer = 0;
            mirn_packet<int>::pop(payload, trailer);
            mirn_packet<std::string>::pop(payload, name);
        } catch (...) {
        }
        if (!m_sink)
            return;
        try {
            object<rptMsgSink> sink = m_sink;
            sink->message(object<rptMsg>(this), name, payload);
        } catch (...) {
            failed = true;
        }
    }
    if (failed)
        stop();
}

void rptMsg::broken()
{
    stop();
}

void rptMsg::queue_empty() {}

} // namespace mirn
