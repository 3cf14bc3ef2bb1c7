#pragma once
// Two adapters between a relay transport that delivers byte chunks and code
// that wants whole messages.
//
// rptPacket frames each packet with a decimal length line ("5\n" then five
// bytes), drops "OK" lines between packets, and hands every whole packet and
// the breakage to its sink through an executor, never on the transport's
// thread. A length line must end within its first 20 bytes and a length may
// not pass max_packet (64 MiB unless the owner sets it); either fault, like a
// negative length, disconnects instead of letting the buffer grow.
//
// rptChannel carries numbered sub-channels: every frame is a length (4-byte
// big-endian, or a variable-length integer once set_vint() was called) and a
// body of the message with the channel number packed at its end. A stream
// that opens with "RFB " passes through untouched. Frames past 0xFFFFFF
// bytes stop the channel in both framings. It calls its sink directly,
// under the library's global lock; after stop() it drops what arrives.
//
// Neither installs itself as the sink of the transport below: whoever makes
// that transport does. Bytes sent before start() wait and go in one send.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <cstdint>
#include <string>

// The posted work item of rptPacket: kind 0 received, 1 broken, 2 queue_empty.
struct packet_event {
    mirn::object<rptTransportSink> sink;
    int kind = 0;
    mirn::netbuf data;
    void run();
};

namespace mirn {

class rptPacket : public rptTransport, public rptTransportSink {
public:
    static constexpr int64_t default_max_packet = 64LL * 1024 * 1024;

    explicit rptPacket(const executor &ex);
    ~rptPacket() override;

    void start(object<rptTransport> transport);
    // Longest payload accepted from the peer.
    void set_max_packet(int64_t bytes);

    // rptTransport
    void send(const netbuf &data) override;
    void disconnect() override;
    void set_sink(object<rptTransportSink> sink) override;
    void no_delay() override;
    int64_t last_received() override;
    void ioctl(const std::string &request, std::string &answer) override;

    // rptTransportSink (the transport below)
    void received(const netbuf &data) override;
    void broken() override;
    void queue_empty() override;

    // The length-line framing of one packet.
    static netbuf frame(const netbuf &payload);

private:
    void post(int kind, const netbuf &data);

    executor m_executor;
    object<rptTransportSink> m_sink;
    object<rptTransport> m_transport;
    netbuf m_rx;
    netbuf m_pending;
    int64_t m_max_packet = default_max_packet;
};

class rptChannelSink : public rptTransportSink {
public:
    virtual void received_channel(int channel, const netbuf &message) = 0;
};

// The part of rptChannel that the reliable peer channel drives; a seam for
// its tests, not a second kind of channel.
class rptChannelLink {
public:
    virtual ~rptChannelLink() = default;
    virtual void send(int channel, const netbuf &data) = 0;
    virtual void stop() = 0;
    // Switches to variable-length framing for everything sent after it.
    virtual void set_vint() = 0;
};

class rptChannel : public rptTransportSink, public rptChannelLink {
public:
    static constexpr unsigned long long max_frame = 0xFFFFFF;

    explicit rptChannel(object<rptChannelSink> sink);
    ~rptChannel() override;

    void start(object<rptTransport> transport);
    void send(int channel, const netbuf &message) override;
    // Raw bytes, no framing.
    void send(const netbuf &bytes);
    void stop() override;
    // Switches both directions to variable-length framing, for good; the
    // next frame already uses it, even within one received buffer.
    void set_vint() override;
    bool vint() const;
    // 0 undecided, 1 pass-through, 2 framed.
    int mode() const;

    void received(const netbuf &data) override;
    void broken() override;
    void queue_empty() override;

    netbuf frame(int channel, const netbuf &message) const;

private:
    object<rptTransport> m_transport;
    object<rptChannelSink> m_sink;
    netbuf m_rx;
    netbuf m_pending;
    int m_mode = 0;
    bool m_vint = false;
};

} // namespace mirn
