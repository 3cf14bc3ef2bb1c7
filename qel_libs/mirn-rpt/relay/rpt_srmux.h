#pragma once
// rptSRMux: the session host's one entry point to a relay server. It takes
// a transport from the automatic transport, runs the multiplexer over it,
// opens the control RPC service ("QELRPC", a packet transport under an RPC
// wrapper) and hands out the other named services, each a relay transport
// over one multiplexer channel:
//   "QELRPC"  start_and_wait itself      secure
//   "QELL2"   get_session_transport      plain
//   "QELMSG"  get_msg_transport          secure
//   "PLUGINS" create_downloader          plain
//
// Promises:
// - start_and_wait returns false for an ordinary failure, whose reason
//   start_failure() then gives (the multiplexer's, or the text of what it
//   threw); it throws what get_next throws (no transport found), and
//   rethrows the multiplexer's servicereconnect and georeconnect after
//   disconnecting it. A failed or thrown start leaves no multiplexer
//   installed; the owner makes a new object for the next attempt.
// - One service breaks them all: a broken multiplexer, a closed or failing
//   channel, a service transport's disconnect, or a sink that throws on
//   received data ends the whole object. After disconnect every service
//   sink has heard broken() exactly once, in ascending channel order, and
//   later calls that need the multiplexer throw mirn::exception ("get").
// - The owner's sink hears the relay's service address once at most.
//
// Threads and locks: the multiplexer calls the rptMuxSink side on its
// connection executor; the owner calls the rest from its own threads.
// Every field is read and changed under the library's global lock;
// queue_empty() and disconnect() call the service sinks with it held,
// received() calls the channel's sink after releasing it. The object must
// be held in a mirn::object, since its services hold it through handles
// made from `this`.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_mux.h>
#include <mirn-rpt/relay/rpt_packet.h>
#include <mirn-rpt/relay/rpt_transport.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include <cstdint>
#include <map>
#include <string>

namespace mirn {

class AutoTransport;
class rptSRMux;
template <>
inline const char *fmt_dbg_class_name<rptSRMux>() { return "SRMUXV"; }

// The owner's callback for where the relay says the service runs; it may
// change service_here.
class rptSRMuxSink : public virtual refc_obj_class {
public:
    virtual ~rptSRMuxSink() = default;
    virtual void service_address(const std::string &address, const std::string &ports, int &service_here) = 0;
};

class rptSRMux : public rptMuxSink {
public:
    // One named service over one multiplexer channel.
    class srmux_transport : public rptTransport {
    public:
        srmux_transport(object<rptSRMux> owner, long long channel, std::string name);
        void send(const netbuf &data) override;
        // Ends the whole service multiplexer.
        void disconnect() override;
        // Stored under the channel (an empty handle too).
        void set_sink(object<rptTransportSink> sink) override;
        // Releases the owner only: the channel stays open.
        ~srmux_transport() override;
        void no_delay() override;
        int64_t last_received() override;
        void ioctl(const std::string &request, std::string &answer) override;

        long long channel() const { return m_channel; }
        const std::string &name() const { return m_name; }

    private:
        object<rptSRMux> m_owner;
        long long m_channel;
        std::string m_name;
    };

    // `name` is the owner's log tag.
    explicit rptSRMux(const std::string &name);
    ~rptSRMux() override;

    // Connects and opens "QELRPC" (see the class comment). `timeout` goes
    // to the multiplexer's handshake, `executor` is where the RPC packets
    // are delivered, the four strings go to the multiplexer unchanged.
    bool start_and_wait(long timeout, const executor &executor, AutoTransport &at,
                        object<rpcWrapperSink> rpc_sink, bool georeconnect, std::string original,
                        std::string target, std::string additional, std::string packed_keys);
    // Why the last start_and_wait returned false; code none otherwise.
    mux_start_failure start_failure() const;

    object<rptTransport> get_transport(std::string name, object<rptTransportSink> sink, bool secure);
    object<rptTransport> get_session_transport(object<rptTransportSink> sink);
    object<rptTransport> get_msg_transport(object<rptTransportSink> sink);
    // A downloader on a new "PLUGINS" service, reporting to `sink`.
    object<SRDownloader> create_downloader(object<SRDownloaderSink> sink);

    // The connection information with "type" and "description".
    std::map<std::string, std::string> get_info() const;
    void ioctl(const std::string &request, std::string &answer);
    std::string get_server() const;
    // Idempotent; see the class comment.
    void disconnect();

    // The multiplexer, empty before a start and after disconnect.
    object<rptMux> multiplexer() const;
    // Channels with a service, for inspection.
    size_t services() const;

    // rptMuxSink
    const std::string &obj_tag() override { return m_tag.tag(); }
    void queue_empty() override;
    void broken() override;
    void received(long long channel, netbuf &data) override;
    void channel_error(long long channel, std::string text) override;
    void channel_closed(long long channel) override;
    void pong(const netbuf &payload) override;
    void frame_received(int bytes, long long ms) override;
    void service_address(const std::string &address, const std::string &ports, int &service_here) override;

    // The control RPC, set by a successful start; the owner builds its
    // client on it.
    object<rpcWrapper> rpc;
    // Optional; set before start_and_wait.
    refc_obj<rptSRMuxSink> sink;

private:
    void log(const std::string &text) const;
    void note_failure(rptMux &mux, const std::string &thrown);

    fmt_dbg_class_seq<rptSRMux> m_tag;
    std::string m_type;
    std::string m_description;
    std::map<std::string, std::string> m_info;
    std::map<long long, object<rptTransportSink>> m_channels;
    object<rptMux> m_mux;
    object<rptPacket> m_rpc_packet;
    mux_start_failure m_failure;
};

} // namespace mirn
