#pragma once
// SRDownloader: fetches named files from the relay over the "PLUGINS"
// service, in "pkt" pieces, tracking for each running download how many
// bytes are still due.
//
// Messages (packed values in push order; the kind, a C string, last):
//   to the relay    download: offset (uint64), name, "download"
//                   cancel:   name, "cancel"
//   from the relay  pkt:      data (netbuf), name, "pkt"
//                   error:    text, name, "error"
//                   complete: name, "complete"
//
// Guarantees to the sink, per name: download_packet() only for a pending
// name and never past the announced size; then exactly one of
// download_complete() (every byte arrived), download_error() ("Incorrect
// file size" on an overrun or an early "complete", the relay's text, or
// "Connection broken" for every pending name in name order when the service
// breaks) or download_cancelled(). Names from the relay are only matched
// against pending ones; an unknown "pkt" is answered with "cancel".
//
// Threads and locks: pending is guarded by the library's global lock.
// download() and cancel() hold it for their whole run, and call
// download_cancelled() under it; received() holds it too, so a piece is
// checked and handed on before a concurrent cancel or restart of the same
// name can interleave. A malformed message throws out of received(), which
// breaks the whole service multiplexer.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <cstdint>
#include <map>
#include <string>

namespace mirn {

class SRDownloaderSink {
public:
    virtual ~SRDownloaderSink() = default;
    virtual void download_packet(std::string name, const netbuf &data) = 0;
    virtual void download_error(std::string name, std::string text) = 0;
    virtual void download_cancelled(std::string name) = 0;
    virtual void download_complete(std::string name) = 0;
};

class SRDownloader : public rptTransportSink {
public:
    SRDownloader();
    ~SRDownloader() override;

    // Keeps both, replacing earlier ones.
    void init(object<SRDownloaderSink> sink, object<rptTransport> transport);
    // Asks for `name` from `offset` of its `size` bytes; a running download
    // of the name is cancelled first. Throws "download" when size < offset.
    void download(std::string name, unsigned long long size, unsigned long long offset);
    void cancel(std::string name);
    // Bytes still due for a pending name; false when it is not pending.
    bool due(const std::string &name, unsigned long long &bytes);

    void received(const netbuf &message) override;
    void broken() override;
    void queue_empty() override;

    // The wire forms, built in one place.
    static netbuf download_message(const std::string &name, unsigned long long offset);
    static netbuf cancel_message(const std::string &name);

private:
    void send(const netbuf &message);

    object<SRDownloaderSink> m_sink;
    object<rptTransport> m_transport;
    std::map<std::string, unsigned long long> m_pending;
};

} // namespace mirn
