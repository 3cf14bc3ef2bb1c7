#include "CFileBlocker.h"

#include "CZQShareTime.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CFileBlocker::CFileBlocker(const std::string &path)
{
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
        throw errno;
    int error = EINVAL;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        if (attempt > 0)
            CZQShareTime::shareNano(0);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            if (error == ENOENT)
                throw error;
            continue;
        }
        struct stat opened{};
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= MAX_BYTES) {
            mFd = fd;
            return;
        }
        error = S_ISREG(opened.st_mode) ? EFBIG : EISDIR;
        ::close(fd);
    }
    throw error;
}

CFileBlocker::~CFileBlocker()
{
    if (mFd >= 0)
        ::close(mFd);
}

std::string CFileBlocker::openedPath() const { return "/proc/self/fd/" + std::to_string(mFd); }
