#pragma once
// qel_light::downloader: the session's one downloader of plug-in definition
// files over the relay's "PLUGINS" service. It starts transfers (each with
// a new id), collects the received bytes in the definition's package
// buffer, keeps the bytes of a transfer that broke with the connection so
// that the next start resumes after them, publishes progress under
// "plugins_dl.<id>" and "plugins_dl.all", and hands every finished transfer
// to the end-of-download check.
//
// Guarantees:
// - Its maps, sums and next id change only under the session lock; the
//   relay calls, the configuration writes and the end-of-download check run
//   after the lock is released.
// - Sink events arrive on the relay connection's threads; start_download
//   runs on the plug-in executor.
// - A transfer ends with the first of error, cancel or complete: its entry
//   goes, its figures leave the sums and the far end is told to stop.
// - Bytes kept after "Connection broken" survive a start that fails for
//   want of a connection; any other failure drops them, so the next attempt
//   starts at offset 0.
#include <qel_light/session/configuration.h>
#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qel_light {

class downloader : public mirn::SRDownloaderSink {
public:
    using def_ref = mirn::refc_obj<plugin_def>;

    struct dl_item {
        int32_t id = 0;
        def_ref definition;
        int64_t total = 0;
        int64_t current = 0;
    };

    explicit downloader(mirn::rec_mutex &session_lock);
    ~downloader() override;
    downloader(const downloader &) = delete;
    downloader &operator=(const downloader &) = delete;

    // A separate counted sink that forwards to this downloader until it is
    // destroyed, so that the relay's downloader never keeps it alive.
    mirn::object<mirn::SRDownloaderSink> sink_handle();

    // Where transfers go (empty: no relay connection), where progress is
    // written, and where the end-of-download check of a definition runs.
    void set_plugin_transfers(mirn::object<mirn::SRDownloader> transfers);
    mirn::object<mirn::SRDownloader> plugin_transfers();
    void set_progress_target(configuration_ref target);
    void set_end_check(std::function<void(const def_ref &)> check);

    // Starts or resumes the download of the definition's file; throws when
    // the transfer cannot start.
    void start_download(const def_ref &definition);
    void notify(const std::string &ticket, bool full);
    void remove_download(const std::string &ticket);

    void download_packet(std::string ticket, const mirn::netbuf &data) override;
    void download_error(std::string ticket, std::string text) override;
    void download_cancelled(std::string ticket) override;
    void download_complete(std::string ticket) override;

    // Bytes kept for a full name (tests).
    int kept_bytes(const std::string &full_name);

private:
    class sink_proxy;
    void end_check(const def_ref &definition);
    void finish(const std::string &ticket, int32_t result);

    mirn::rec_mutex &m_lock;
    mirn::object<sink_proxy> m_proxy;
    mirn::object<mirn::SRDownloader> m_transfers;
    configuration_ref m_progress;
    std::function<void(const def_ref &)> m_end_check;
    int32_t m_next_id = 1;
    int64_t m_total = 0;
    int64_t m_current = 0;
    std::map<std::string, dl_item> m_items;
    std::map<std::string, mirn::netbuf> m_kept;
};

} // namespace qel_light
