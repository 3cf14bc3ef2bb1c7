#include <mirn-rpt/relay/sr_downloader.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>

#include <utility>
#include <vector>

namespace {

struct global_lock {
    global_lock() { mirn::mirn_lock(); }
    ~global_lock() { mirn::mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

const char *const incorrect_size = "Incorrect file size";

} // namespace

namespace mirn {

SRDownloader::SRDownloader() = default;

SRDownloader::~SRDownloader() = default;

void SRDownloader::init(object<SRDownloaderSink> sink, object<rptTransport> transport)
{
    global_lock hold;
    m_sink = std::move(sink);
    m_transport = std::move(transport);
}

netbuf SRDownloader::download_message(const std::string &name, unsigned long long offset)
{
    netbuf message;
    mirn_packet<unsigned long long>::push(message, offset);
    mirn_packet<std::string>::push(message, name);
    mirn_packet<const char *>::push(message, "download");
    return message;
}

netbuf SRDownloader::cancel_message(const std::string &name)
{
    netbuf message;
    mirn_packet<std::string>::push(message, name);
    mirn_packet<const char *>::push(message, "cancel");
    return message;
}

void SRDownloader::send(const netbuf &message)
{
    object<rptTransport> transport = m_transport;
    transport->send(message);
}

void SRDownloader::download(std::string name, unsigned long long size, unsigned long long offset)
{
    if (size < offset)
        throw exception::function("download");
    global_lock hold;
    cancel(name);
    send(download_message(name, offset));
    m_pending[name] = size - offset;
}

void SRDownloader::cancel(std::string name)
{
    global_lock hold;
    auto it = m_pending.find(name);
    if (it != m_pending.end()) {
        m_pending.erase(it);
        object<SRDownloaderSink> sink = m_sink;
        sink->download_cancelled(name);
    }
    send(cancel_message(name));
}

bool SRDownloader::due(const std::string &name, unsigned long long &bytes)
{
    global_lock hold;
    auto it = m_pending.find(name);
    if (it == m_pending.end())
        return false;
    bytes = it->second;
    return true;
}

void SRDownloader::received(const netbuf &message)
{
    global_lock hold;
    netbuf in(message);
    std::string kind;
    mirn_packet<std::string>::pop(in, kind);
    object<SRDownloaderSink> sink = m_sink;
    if (kind == "pkt") {
        std::string name;
        netbuf data;
        mirn_packet<std::string>::pop(in, name);
        mirn_packet<netbuf>::pop(in, data);
        auto it = m_pending.find(name);
        if (it == m_pending.end()) {
            send(cancel_message(name));
            return;
        }
        const auto length = static_cast<unsigned long long>(data.size());
        if (length > it->second) {
            m_pending.erase(it);
            send(cancel_message(name));
            sink->download_error(name, incorrect_size);
            return;
        }
        it->second -= length;
        sink->download_packet(name, data);
    } else if (kind == "error") {
        std::string name;
        std::string text;
        mirn_packet<std::string>::pop(in, name);
        mirn_packet<std::string>::pop(in, text);
        auto it = m_pending.find(name);
        if (it == m_pending.end())
            return;
        m_pending.erase(it);
        sink->download_error(name, text);
    } else if (kind == "complete") {
        std::string name;
        mirn_packet<std::string>::pop(in, name);
        auto it = m_pending.find(name);
        if (it == m_pending.end())
            return;
        const bool short_file = it->second != 0;
        m_pending.erase(it);
        if (short_file)
            sink->download_error(name, incorrect_size);
        else
            sink->download_complete(name);
    }
}

void SRDownloader::broken()
{
    global_lock hold;
    std::vector<std::string> names;
    for (const auto &[name, due] : m_pending)
        names.push_back(name);
    m_pending.clear();
    object<SRDownloaderSink> sink = m_sink;
    if (!sink)
        return;
    for (const std::string &name : names) {
        try {
            sink->download_error(name, "Connection broken");
        } catch (...) {
        }
    }
}

void SRDownloader::queue_empty() {}

} // namespace mirn
