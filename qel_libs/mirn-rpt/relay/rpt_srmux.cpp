#include <mirn-rpt/relay/rpt_srmux.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/relay/auto_transport.h>

#include <utility>
#include <vector>

namespace mirn {
namespace {

class global_lock {
public:
    global_lock() { mirn_lock(); }
    ~global_lock() { mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

const char *const service_name = "Qel Light";

} // namespace

rptSRMux::srmux_transport::srmux_transport(object<rptSRMux> owner, long long channel, std::string name)
    : m_owner(std::move(owner)), m_channel(channel), m_name(std::move(name))
{}

rptSRMux::srmux_transport::~srmux_transport() = default;

void rptSRMux::srmux_transport::send(const netbuf &data) { m_owner->multiplexer()->send(m_channel, data, false); }

void rptSRMux::srmux_transport::disconnect() { m_owner->disconnect(); }

void rptSRMux::srmux_transport::set_sink(object<rptTransportSink> sink)
{
    global_lock l;
    m_owner.get()->m_channels[m_channel] = std::move(sink);
}

void rptSRMux::srmux_transport::no_delay() { m_owner->multiplexer()->no_delay(); }

int64_t rptSRMux::srmux_transport::last_received() { return m_owner->multiplexer()->last_received(); }

void rptSRMux::srmux_transport::ioctl(const std::string &request, std::string &answer)
{
    m_owner->multiplexer()->ioctl(request, answer);
}

rptSRMux::rptSRMux(const std::string &name) : m_tag(name) {}

rptSRMux::~rptSRMux() = default;

void rptSRMux::log(const std::string &text) const
{
    fmt_dbg("rptSRMux", true, &m_tag.tag()).fmt_verbose("%1%", text);
}

bool rptSRMux::start_and_wait(long timeout, const executor &executor, AutoTransport &at,
                              object<rpcWrapperSink> rpc_sink, bool georeconnect, std::string original,
                              std::string target, std::string additional, std::string packed_keys)
{
    const object<rptMuxSink> self(this);
    object<rptMux> mux(new rptMux(self, std::move(original), std::move(target), std::move(additional),
                                  std::move(packed_keys), 1, service_name));
    if (georeconnect)
        mux->allow_georeconnect();
    bool has_sink;
    {
        global_lock l;
        has_sink = bool(sink);
    }
    if (has_sink)
        mux->allow_servicereconnect(service_name, true);

    object<rptTransport> transport = at.get_next(object<rptTransportSink>(mux), false,
                                                 AutoTransport::default_timeout, &m_type, &m_description, &m_info);
    try {
        mux->start_and_wait(transport, timeout, at.get_ssl_mode());
    } catch (const rptMux::servicereconnect &) {
        mux->disconnect();
        throw;
    } catch (const rptMux::georeconnect &) {
        mux->disconnect();
        throw;
    } catch (const exception &e) {
        note_failure(*mux.raw(), e.description());
        mux->disconnect();
        return false;
    } catch (...) {
        note_failure(*mux.raw(), "unknown error");
        mux->disconnect();
        return false;
    }

    global_lock l;
    m_mux = mux;
    m_rpc_packet = object<rptPacket>(new rptPacket(executor));
    rpc = object<rpcWrapper>(new rpcWrapper(object<rptTransport>(m_rpc_packet), std::move(rpc_sink)));
    m_rpc_packet->set_sink(object<rptTransportSink>(rpc));
    m_rpc_packet->start(get_transport("QELRPC", object<rptTransportSink>(m_rpc_packet), true));
    return true;
}

void rptSRMux::note_failure(rptMux &mux, const std::string &thrown)
{
    mux_start_failure f = mux.start_failure();
    if (f.code == mux_start_failure::none)
        f = {mux_start_failure::other, "relay handshake failed: " + thrown};
    log("start failed: " + f.text);
    global_lock l;
    m_failure = f;
}

mux_start_failure rptSRMux::start_failure() const
{
    global_lock l;
    return m_failure;
}

object<rptTransport> rptSRMux::get_transport(std::string name, object<rptTransportSink> sink, bool secure)
{
    // The sink is in the table before the relay hears of the channel: a
    // relay may send on it at once (a greeting on QELMSG, its own request on
    // QELRPC), and data for a channel without a sink is dropped.
    long long channel = -1;
    try {
        multiplexer()->open_channel(name, secure, [&](int64_t id) {
            global_lock l;
            channel = id;
            m_channels[id] = sink;
        });
    } catch (...) {
        if (channel >= 0) {
            global_lock l;
            m_channels.erase(channel);
        }
        throw;
    }
    object<srmux_transport> t(new srmux_transport(object<rptSRMux>(this), channel, std::move(name)));
    return object<rptTransport>(t);
}

object<rptTransport> rptSRMux::get_session_transport(object<rptTransportSink> sink)
{
    return get_transport("QELL2", std::move(sink), false);
}

object<rptTransport> rptSRMux::get_msg_transport(object<rptTransportSink> sink)
{
    return get_transport("QELMSG", std::move(sink), true);
}

object<SRDownloader> rptSRMux::create_downloader(object<SRDownloaderSink> sink)
{
    object<SRDownloader> downloader(new SRDownloader);
    object<rptTransport> transport = get_transport("PLUGINS", object<rptTransportSink>(downloader), false);
    downloader->init(std::move(sink), std::move(transport));
    return downloader;
}

std::map<std::string, std::string> rptSRMux::get_info() const
{
    global_lock l;
    std::map<std::string, std::string> out = m_info;
    out["type"] = m_type;
    out["description"] = m_description;
    return out;
}

object<rptMux> rptSRMux::multiplexer() const
{
    global_lock l;
    return m_mux;
}

size_t rptSRMux::services() const
{
    global_lock l;
    return m_channels.size();
}

void rptSRMux::ioctl(const std::string &request, std::string &answer) { multiplexer()->ioctl(request, answer); }

std::string rptSRMux::get_server() const { return multiplexer()->get_server(); }

void rptSRMux::disconnect()
{
    global_lock l;
    m_rpc_packet.reset();
    rpc.reset();
    refc_obj<rptSRMuxSink> owner = std::move(sink);
    if (owner)
        log("disconnect");
    std::vector<object<rptTransportSink>> sinks;
    sinks.reserve(m_channels.size());
    for (auto &entry : m_channels)
        sinks.push_back(entry.second);
    m_channels.clear();
    object<rptMux> mux = std::move(m_mux);
    if (mux.raw()) {
        try {
            mux->disconnect();
        } catch (...) {
        }
    }
    // The map is ordered by channel id, so the sinks hear it in channel order.
    for (auto &s : sinks) {
        if (!s.raw())
            continue;
        try {
            s->broken();
        } catch (...) {
        }
    }
}

void rptSRMux::queue_empty()
{
    global_lock l;
    std::vector<object<rptTransportSink>> sinks;
    for (auto &entry : m_channels)
        sinks.push_back(entry.second);
    for (auto &s : sinks) {
        if (!s.raw())
            continue;
        try {
            s->queue_empty();
        } catch (...) {
        }
    }
}

void rptSRMux::broken() { disconnect(); }

void rptSRMux::received(long long channel, netbuf &data)
{
    try {
        object<rptTransportSink> target;
        {
            global_lock l;
            auto it = m_channels.find(channel);
            if (it == m_channels.end())
                return;
            target = it->second;
        }
        target->received(data);
    } catch (...) {
        disconnect();
    }
}

void rptSRMux::channel_error(long long, std::string text)
{
    log(format("channel error: %1%", text));
    broken();
}

void rptSRMux::channel_closed(long long) { broken(); }

void rptSRMux::pong(const netbuf &) {}

void rptSRMux::frame_received(int, long long) {}

void rptSRMux::service_address(const std::string &address, const std::string &ports, int &service_here)
{
    refc_obj<rptSRMuxSink> owner;
    {
        global_lock l;
        owner = std::move(sink);
    }
    if (!owner)
        return;
    try {
        owner->service_address(address, ports, service_here);
    } catch (...) {
    }
}

} // namespace mirn
