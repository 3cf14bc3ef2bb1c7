#pragma once
// SRDownloadWriter: the downloader's sink that writes each download to a
// file in one directory, so that nothing the relay says decides where bytes
// land or how many.
//
// Guarantees:
// - The local file name is the caller's, a plain name ([A-Za-z0-9_.-]+, not
//   "." or ".."); the relay's names are only matched against running
//   downloads.
// - Bytes go to a fresh temporary file in the directory (random name,
//   O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), never past the announced size;
//   download_complete() renames it to the local name, and any error or
//   cancel removes it, so a failed download leaves no file behind.
// - The directory is opened once and every file operation is relative to
//   it; a world-writable directory without the sticky bit is refused.
//
// Threads and locks: the downloader calls the sink under the library's
// global lock; start() takes it too, so a start and the pieces of the same
// name never interleave. Outcomes are kept under a mutex of their own and
// wait() blocks on it without the global lock.
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace mirn {

class SRDownloadWriter : public SRDownloaderSink {
public:
    enum class state { running, complete, failed, cancelled };
    struct outcome {
        state st = state::running;
        std::string text; // the error text of a failed download
        unsigned long long written = 0;
    };

    // Throws mirn::exception "SRDownloadWriter" when the directory cannot be
    // opened or is world-writable without the sticky bit.
    explicit SRDownloadWriter(const std::string &directory);
    ~SRDownloadWriter() override;
    SRDownloadWriter(const SRDownloadWriter &) = delete;
    SRDownloadWriter &operator=(const SRDownloadWriter &) = delete;

    static bool valid_local_name(const std::string &name);

    // Downloads relay file `name` of `size` bytes into `local_name`; a
    // running download of the name is cancelled first. Throws "start" for
    // a bad local name or a file that cannot be made, and whatever the
    // downloader throws (the temporary file is then gone).
    void start(object<SRDownloader> downloader, const std::string &name, const std::string &local_name,
               unsigned long long size);
    // The outcome of the latest download of `name` once it is no longer
    // running; false when it still runs after timeout_ms.
    bool wait(const std::string &name, int64_t timeout_ms, outcome &out);
    // Called with each finished download's name and outcome (under the
    // global lock), for a program that reports progress.
    void on_finished(std::function<void(const std::string &, const outcome &)> report);

    // SRDownloaderSink
    void download_packet(std::string name, const netbuf &data) override;
    void download_error(std::string name, std::string text) override;
    void download_cancelled(std::string name) override;
    void download_complete(std::string name) override;

private:
    struct file {
        int fd = -1;
        std::string temp_name;
        std::string local_name;
        unsigned long long size = 0;
        unsigned long long written = 0;
        object<SRDownloader> downloader;
    };
    void finish(const std::string &name, state st, const std::string &text, bool keep);

    int m_dir = -1;
    std::map<std::string, file> m_files; // guarded by the global lock
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, outcome> m_outcomes;
    std::function<void(const std::string &, const outcome &)> m_report;
};

} // namespace mirn
