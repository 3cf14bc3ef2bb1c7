#pragma once
// An owned descriptor, and whole-file reads and writes through it, for the records and
// preference files Kavdel64 rewrites: EINTR is retried, and a read gives up
// (false) past `limit` bytes so that a planted huge file cannot exhaust memory.
#include <cerrno>
#include <cstddef>
#include <string>

#include <unistd.h>

namespace kavdel_io {

// Closes its descriptor (when there is one) at the end of its scope.
class Fd
{
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

inline bool readAll(int fd, std::string &out, size_t limit)
{
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.size() + static_cast<size_t>(n) > limit)
            return false;
        out.append(buffer, static_cast<size_t>(n));
    }
}

inline bool writeAll(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace kavdel_io
