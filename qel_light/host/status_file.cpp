#include "status_file.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/packet.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_light::host {

namespace {

void log(const std::string &text) { mirn::errlog("fastlight").log(0, text); }

enum class open_result { ok, foreign, failed };

// Opens for writing without following a link; a file of another user is
// left as it is.
open_result open_own(const std::string &path, int &fd)
{
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == ELOOP ? open_result::foreign : open_result::failed;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        return open_result::foreign;
    }
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        fd = -1;
        return open_result::failed;
    }
    return open_result::ok;
}

bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

std::string encode_string_map(const string_map &map)
{
    std::string out;
    mirn_packet<string_map>::push(out, map);
    return out;
}

string_map decode_string_map(std::string bytes)
{
    string_map map;
    mirn_packet<string_map>::pop(bytes, map);
    return map;
}

bool shared_directory_usable(const std::string &directory)
{
    struct stat st{};
    if (stat(directory.c_str(), &st) != 0)
        return true; // missing: creating the probe fails and says so
    return !(st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX);
}

std::string status_file::publish(const std::string &directory, const std::string &fallback, const std::string &bytes)
{
    std::string dir = directory;
    if (!shared_directory_usable(dir)) {
        log(mirn::format("cannot create status file: %1% is writable by everyone", dir));
        dir = fallback;
    }
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = dir + "/qellightfast_" + std::to_string(n) + ".dat";
        int probe = -1;
        const open_result probed = open_own(candidate + "_", probe);
        if (probed == open_result::foreign)
            continue;
        if (probed == open_result::failed) {
            log(mirn::format("cannot create status file: %1%", std::string(std::strerror(errno))));
            if (dir != fallback && shared_directory_usable(fallback))
                dir = fallback;
            continue;
        }
        close(probe);
        unlink((candidate + "_").c_str());
        auto lock = std::make_unique<mirn::lock_file>(candidate + ".lock");
        if (!lock->locked())
            continue;
        int fd = -1;
        if (open_own(candidate, fd) != open_result::ok) {
            // The lock just taken stays held: the number is not used again.
            m_locks.push_back(std::move(lock));
            continue;
        }
        log(mirn::format("dumping state: %1%", candidate));
        write_all(fd, bytes);
        fsync(fd);
        m_fd = fd;
        m_path = candidate;
        m_locks.push_back(std::move(lock));
        break;
    }
    return dir;
}

void status_file::remove()
{
    if (m_fd < 0)
        return;
    close(m_fd);
    m_fd = -1;
    unlink(m_path.c_str());
}

status_file::~status_file() { remove(); }

} // namespace qel_light::host
