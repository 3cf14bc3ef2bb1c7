#include "connect_file_io.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_light::connect_file_io {

namespace {

struct fd_guard {
    int fd;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string random_suffix()
{
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        throw mirn::exception::function("connect_file");
    return xstd::hexcode(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

[[noreturn]] void fail() { throw mirn::exception::function("connect_file"); }

} // namespace

std::string folder_problem(const std::string &directory)
{
    struct stat st{};
    if (::lstat(directory.c_str(), &st) != 0)
        return "missing folder";
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    const bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    if (shared)
        return std::string();
    if (st.st_mode & S_IWOTH)
        return "world-writable folder without the sticky bit";
    if (st.st_uid != ::geteuid())
        return "folder of another user";
    if (st.st_mode & S_IWGRP)
        return "group-writable folder";
    return std::string();
}

void write_private(const std::string &path, const std::string &bytes)
{
    const std::string temp = path + "." + random_suffix() + ".tmp";
    fd_guard f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0)
        fail();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::unlink(temp.c_str());
            fail();
        }
        done += size_t(n);
    }
    if (::fsync(f.fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        fail();
    }
}

std::string read_own(const std::string &path)
{
    fd_guard f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0)
        fail();
    struct stat st{};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        fail();
    // A restore record is small; a huge file is no record of ours.
    if (st.st_size > 16 * 1024 * 1024)
        fail();
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail();
        if (n == 0)
            break;
        out.append(buffer, size_t(n));
        if (out.size() > 16u * 1024 * 1024)
            fail();
    }
    return out;
}

bool deletable_invalid(const std::string &path)
{
    const std::string name = mirn::basename(path);
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dat") != 0)
        return false;
    for (size_t i = 0; i + 4 < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool make_private(const std::string &path)
{
    // Not through a descriptor of its own: closing any descriptor of a file
    // drops this process's record lock on it.
    return ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace qel_light::connect_file_io
