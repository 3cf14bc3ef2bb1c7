#include <mirn-rpt/relay/rpt_packet.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>

#include <utility>

namespace {

struct global_lock {
    global_lock() { mirn::mirn_lock(); }
    ~global_lock() { mirn::mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

// A length line ends within this many bytes, its "\n" included.
constexpr int max_line = 20;

} // namespace

void packet_event::run()
{
    if (!sink)
        return;
    try {
        switch (kind) {
        case 0:
            sink->received(data);
            break;
        case 1:
            sink->broken();
            break;
        case 2:
            sink->queue_empty();
            break;
        default:
            break;
        }
    } catch (...) {
    }
}

namespace mirn {

// ---- rptPacket ----

rptPacket::rptPacket(const executor &ex) : m_executor(ex) {}

rptPacket::~rptPacket() = default;

netbuf rptPacket::frame(const netbuf &payload)
{
    netbuf out = netbuf::from_string(stringify(payload.size()) + "\n");
    out.append(payload);
    return out;
}

void rptPacket::start(object<rptTransport> transport)
{
    global_lock hold;
    m_transport = std::move(transport);
    if (!m_pending.empty() && m_transport) {
        netbuf all(m_pending);
        m_pending.clear();
        m_transport->send(all);
    }
}

void rptPacket::set_max_packet(int64_t bytes)
{
    global_lock hold;
    m_max_packet = bytes;
}

void rptPacket::send(const netbuf &data)
{
    netbuf framed = frame(data);
    global_lock hold;
    if (m_transport)
        m_transport->send(framed);
    else
        m_pending.append(framed);
}

void rptPacket::disconnect()
{
    object<rptTransport> transport;
    object<rptTransportSink> sink;
    {
        global_lock hold;
        transport = std::exchange(m_transport, object<rptTransport>());
        sink = std::exchange(m_sink, object<rptTransportSink>());
    }
    if (sink)
        fmt_dbg("rptPacket").fmt_verbose("disconnect");
    if (transport) {
        try {
            transport->disconnect();
        } catch (...) {
        }
    }
    if (sink) {
        packet_event *e = new packet_event{sink, 1, netbuf()};
        m_executor.post(runnable_f<packet_event>::of(e));
    }
}

void rptPacket::set_sink(object<rptTransportSink> sink)
{
    global_lock hold;
    m_sink = std::move(sink);
}

void rptPacket::no_delay()
{
    try {
        object<rptTransport> t;
        {
            global_lock hold;
            t = m_transport;
        }
        if (!t)
            throw exception::function("no_delay");
        t->no_delay();
    } catch (...) {
    }
}

int64_t rptPacket::last_received()
{
    global_lock hold;
    if (!m_transport)
        throw exception::function("get");
    return m_transport->last_received();
}

void rptPacket::ioctl(const std::string &request, std::string &answer)
{
    global_lock hold;
    if (!m_transport)
        throw exception::function("get");
    m_transport->ioctl(request, answer);
}

void rptPacket::post(int kind, const netbuf &data)
{
    packet_event *e = new packet_event{m_sink, kind, data};
    // Nothing here waits for the delivery: on a pool it may run after the
    // connection's drain on this thread.
    successor_task may_wait;
    m_executor.post(runnable_f<packet_event>::of(e));
}

void rptPacket::received(const netbuf &data)
{
    bool failed = false;
    {
        global_lock hold;
        try {
            m_rx.append(data);
            while (m_sink) {
                int eol = m_rx.find('\n', max_line);
                if (eol < 0) {
                    // A length line must end in its first bytes; waiting
                    // longer would let a peer grow the buffer for ever.
                    if (m_rx.size() >= max_line)
                        throw exception::function("received");
                    break;
                }
                const std::string line = netbuf(m_rx, 0, eol).to_string();
                if (line == "OK") {
                    m_rx.erase_front(eol + 1);
                    continue;
                }
                int length = destringify<int>(line);
                if (length < 0 || length > m_max_packet)
                    throw exception::function("received");
                if (m_rx.size() - (eol + 1) < length)
                    break;
                // The sink gets its own copy, not a view into rx.
                post(0, netbuf::from_string(netbuf(m_rx, eol + 1, length).to_string()));
                m_rx.erase_front(eol + 1 + length);
            }
        } catch (...) {
            failed = true;
        }
    }
    if (failed)
        disconnect();
}

void rptPacket::broken()
{
    disconnect();
}

void rptPacket::queue_empty() {}

// ---- rptChannel ----

rptChannel::rptChannel(object<rptChannelSink> sink) : m_sink(std::move(sink)) {}

rptChannel::~rptChannel() = default;

void rptChannel::start(object<rptTransport> transport)
{
    global_lock hold;
    m_transport = std::move(transport);
    if (!m_pending.empty() && m_transport) {
        netbuf all(m_pending);
        m_pending.clear();
        m_transport->send(all);
    }
}

netbuf rptChannel::frame(int channel, const netbuf &message) const
{
    netbuf body(message);
    mirn_packet<int>::push(body, channel);
    if (uint64_t(body.size()) > max_frame)
        throw exception::function("send");
    if (m_vint) {
        vint_push(body, static_cast<unsigned long long>(body.size()), false);
        return body;
    }
    return packetize(body);
}

void rptChannel::send(int channel, const netbuf &message)
{
    global_lock hold;
    netbuf framed = frame(channel, message);
    if (m_transport)
        m_transport->send(framed);
    else
        m_pending.append(framed);
}

void rptChannel::send(const netbuf &bytes)
{
    global_lock hold;
    if (m_transport)
        m_transport->send(bytes);
    else
        m_pending.append(bytes);
}

void rptChannel::stop()
{
    object<rptTransport> transport;
    object<rptChannelSink> sink;
    {
        global_lock hold;
        transport = std::exchange(m_transport, object<rptTransport>());
        sink = std::exchange(m_sink, object<rptChannelSink>());
    }
    if (transport) {
        try {
            transport->disconnect();
        } catch (...) {
        }
    }
    if (sink) {
        try {
            fmt_dbg("rptChannel", true, &sink->obj_tag()).fmt_verbose("calling broken");
            sink->broken();
        } catch (...) {
        }
    }
}

void rptChannel::set_vint()
{
    global_lock hold;
    m_vint = true;
}

bool rptChannel::vint() const
{
    global_lock hold;
    return m_vint;
}

int rptChannel::mode() const
{
    global_lock hold;
    return m_mode;
}

void rptChannel::received(const netbuf &data)
{
    bool failed = false;
    {
        global_lock hold;
        // A stopped channel is inert: nothing piles up and nobody hears.
        if (!m_sink)
            return;
        try {
            if (m_mode == 1) {
                m_sink->received(data);
                return;
            }
            m_rx.append(data);
            if (m_mode == 0) {
                if (m_rx.size() < 4)
                    return;
                char head[4];
                m_rx.copy_front(head, 4);
                if (std::string(head, 4) == "RFB ") {
                    m_mode = 1;
                    netbuf all(m_rx);
                    m_rx.clear();
                    m_sink->received(all);
                    return;
                }
                m_mode = 2;
            }
            while (m_sink) {
                netbuf body;
                if (m_vint) {
                    unsigned long long length = 0;
                    int count = 0;
                    if (!vint_read_front(m_rx, length, count))
                        break;
                    if (length > max_frame)
                        throw exception::function("received");
                    if (uint64_t(m_rx.size()) < uint64_t(count) + length)
                        break;
                    body = netbuf(m_rx, count, int(length));
                    m_rx.erase_front(count + int(length));
                } else {
                    if (m_rx.size() >= 4) {
                        unsigned char p[4];
                        m_rx.copy_front(reinterpret_cast<char *>(p), 4);
                        uint32_t length = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
                        if (length > max_frame)
                            throw exception::function("received");
                    }
                    if (!depacketize(&m_rx, body))
                        break;
                }
                int channel = 0;
                mirn_packet<int>::pop(body, channel);
                object<rptChannelSink> sink = m_sink;
                sink->received_channel(channel, body);
            }
        } catch (...) {
            failed = true;
        }
    }
    if (failed)
        stop();
}

void rptChannel::broken()
{
    stop();
}

void rptChannel::queue_empty()
{
    object<rptChannelSink> sink;
    {
        global_lock hold;
        sink = m_sink;
    }
    if (sink)
        sink->queue_empty();
}

} // namespace mirn
