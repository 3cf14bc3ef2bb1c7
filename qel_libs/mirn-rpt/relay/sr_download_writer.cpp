#include <mirn-rpt/relay/sr_download_writer.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/lock.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

struct global_lock {
    global_lock() { mirn::mirn_lock(); }
    ~global_lock() { mirn::mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

std::string random_hex()
{
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw mirn::exception::system_error("start", "getrandom");
        }
        got += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool write_all(int fd, const mirn::netbuf &data)
{
    for (mirn::netbuf::iterator it(data); it.valid(); it.next()) {
        const char *p = nullptr;
        int length = 0;
        it.get(p, length);
        while (length > 0) {
            ssize_t n = ::write(fd, p, size_t(length));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            p += n;
            length -= int(n);
        }
    }
    return true;
}

} // namespace

namespace mirn {

SRDownloadWriter::SRDownloadWriter(const std::string &directory)
{
    m_dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dir < 0)
        throw exception::system_error_context("SRDownloadWriter", "open", directory);
    struct stat st {};
    if (::fstat(m_dir, &st) != 0 || ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))) {
        ::close(m_dir);
        m_dir = -1;
        throw exception::function("SRDownloadWriter");
    }
}

SRDownloadWriter::~SRDownloadWriter()
{
    // Whatever still runs is abandoned; its temporary file goes with it.
    for (auto &[name, f] : m_files) {
        if (f.fd >= 0)
            ::close(f.fd);
        ::unlinkat(m_dir, f.temp_name.c_str(), 0);
    }
    if (m_dir >= 0)
        ::close(m_dir);
}

bool SRDownloadWriter::valid_local_name(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void SRDownloadWriter::on_finished(std::function<void(const std::string &, const outcome &)> report)
{
    global_lock hold;
    m_report = std::move(report);
}

void SRDownloadWriter::start(object<SRDownloader> downloader, const std::string &name,
                             const std::string &local_name, unsigned long long size)
{
    if (!valid_local_name(local_name))
        throw exception::function("start");
    global_lock hold;
    if (m_files.count(name))
        downloader->cancel(name);

    file f;
    f.temp_name = "." + local_name + "." + random_hex() + ".part";
    f.local_name = local_name;
    f.size = size;
    f.downloader = downloader;
    f.fd = ::openat(m_dir, f.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0)
        throw exception::system_error_context("start", "openat", f.temp_name);
    try {
        // The lock keeps the relay's pieces out until the entry exists.
        downloader->download(name, size, 0);
    } catch (...) {
        ::close(f.fd);
        ::unlinkat(m_dir, f.temp_name.c_str(), 0);
        throw;
    }
    m_files[name] = std::move(f);
    std::lock_guard<std::mutex> l(m_mutex);
    m_outcomes[name] = outcome{};
}

bool SRDownloadWriter::wait(const std::string &name, int64_t timeout_ms, outcome &out)
{
    std::unique_lock<std::mutex> l(m_mutex);
    const bool done = m_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
        auto it = m_outcomes.find(name);
        return it != m_outcomes.end() && it->second.st != state::running;
    });
    if (done)
        out = m_outcomes[name];
    return done;
}

void SRDownloadWriter::finish(const std::string &name, state st, const std::string &text, bool keep)
{
    auto it = m_files.find(name);
    if (it == m_files.end())
        return;
    file f = std::move(it->second);
    m_files.erase(it);
    outcome result{st, text, f.written};
    if (keep && ::fsync(f.fd) != 0) {
        result = {state::failed, "fsync: " + safe_strerror(errno), f.written};
        keep = false;
    }
    ::close(f.fd);
    if (keep && ::renameat(m_dir, f.temp_name.c_str(), m_dir, f.local_name.c_str()) != 0) {
        result = {state::failed, "rename: " + safe_strerror(errno), f.written};
        keep = false;
    }
    if (!keep)
        ::unlinkat(m_dir, f.temp_name.c_str(), 0);
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_outcomes[name] = result;
    }
    m_cv.notify_all();
    if (m_report) {
        try {
            m_report(name, result);
        } catch (...) {
        }
    }
}

void SRDownloadWriter::download_packet(std::string name, const netbuf &data)
{
    global_lock hold;
    auto it = m_files.find(name);
    if (it == m_files.end())
        return;
    file &f = it->second;
    const auto length = static_cast<unsigned long long>(data.size());
    std::string fault;
    if (length > f.size - f.written)
        fault = "Incorrect file size";
    else if (!write_all(f.fd, data))
        fault = "write: " + safe_strerror(errno);
    if (fault.empty()) {
        f.written += length;
        return;
    }
    object<SRDownloader> downloader = f.downloader;
    finish(name, state::failed, fault, false);
    // The relay stops sending; the name is no longer ours, so the
    // downloader's cancel report finds nothing here.
    try {
        downloader->cancel(name);
    } catch (...) {
    }
}

void SRDownloadWriter::download_error(std::string name, std::string text)
{
    global_lock hold;
    finish(name, state::failed, text, false);
}

void SRDownloadWriter::download_cancelled(std::string name)
{
    global_lock hold;
    finish(name, state::cancelled, "", false);
}

void SRDownloadWriter::download_complete(std::string name)
{
    global_lock hold;
    auto it = m_files.find(name);
    if (it == m_files.end())
        return;
    if (it->second.written != it->second.size)
        finish(name, state::failed, "Incorrect file size", false);
    else
        finish(name, state::complete, "", true);
}

} // namespace mirn
