#include "safe_download.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace relay_client {
namespace {

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string random_suffix()
{
    unsigned char bytes[8];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw failure("getrandom");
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

} // namespace

bool safe_download::valid_name(const std::string &name)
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

safe_download::safe_download(const std::string &folder, const std::string &name, uint64_t size)
    : m_name(name), m_size(size)
{
    if (!valid_name(name))
        throw std::runtime_error("not a plain file name: " + name);
    m_dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_dir < 0)
        throw failure("cannot open folder " + folder);
    // Leading dot and a random part: never an existing or guessable name.
    m_temp = "." + name + "." + random_suffix() + ".part";
    m_fd = ::openat(m_dir, m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int e = errno;
        ::close(m_dir);
        m_dir = -1;
        errno = e;
        throw failure("cannot create a file in " + folder);
    }
}

safe_download::~safe_download()
{
    discard();
    if (m_dir >= 0)
        ::close(m_dir);
}

void safe_download::write(const void *data, size_t length)
{
    if (m_fd < 0)
        throw std::runtime_error("download already ended: " + m_name);
    if (length > m_size - m_written)
        throw std::runtime_error("more bytes than announced for " + m_name);
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw failure("cannot write " + m_name);
        }
        done += size_t(n);
    }
    m_written += length;
}

void safe_download::commit()
{
    if (m_fd < 0)
        throw std::runtime_error("download already ended: " + m_name);
    if (m_written != m_size)
        throw std::runtime_error("incomplete download of " + m_name);
    if (::fsync(m_fd) != 0)
        throw failure("cannot write " + m_name);
    if (::renameat2(m_dir, m_temp.c_str(), m_dir, m_name.c_str(), RENAME_NOREPLACE) != 0)
        throw failure("cannot store " + m_name);
    ::close(m_fd);
    m_fd = -1;
}

void safe_download::discard()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    ::unlinkat(m_dir, m_temp.c_str(), 0);
}

} // namespace relay_client
