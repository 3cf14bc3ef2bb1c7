#include <qel_ondurix/gui/jox_owned_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel_jox {

bool read_owned_file(const std::string &path, const std::set<uid_t> &owners, std::size_t cap, std::string &out)
{
    out.clear();
    // O_NONBLOCK: a FIFO put in the file's place must not hold the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && owners.count(st.st_uid) != 0
        && std::size_t(st.st_size) <= cap;
    std::string bytes;
    while (ok) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
        // The file may grow after the size check.
        ok = bytes.size() <= cap;
    }
    ::close(fd);
    if (ok)
        out = std::move(bytes);
    return ok;
}

} // namespace qel_jox
