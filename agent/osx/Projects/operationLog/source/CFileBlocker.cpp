#include "CFileBlocker.h"

#include "CYNX2UserAgentDir.h"
#include "CZQShareTime.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CFileBlocker::CFileBlocker(const CYNX2UserAgentDir &dir, const std::string &name)
{
    struct stat info{};
    if (!dir.isOpen())
        throw ENOENT;
    if (::fstatat(dir.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        throw errno;
    std::string refusal;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        if (attempt > 0)
            CZQShareTime::shareNano(0);
        errno = 0;
        const int fd = dir.openForReading(name, MAX_BYTES, refusal);
        if (fd >= 0) {
            mFd = fd;
            return;
        }
        if (errno == ENOENT)
            throw ENOENT;
    }
    throw EINVAL;
}

CFileBlocker::~CFileBlocker()
{
    if (mFd >= 0)
        ::close(mFd);
}

std::string CFileBlocker::openedPath() const { return "/proc/self/fd/" + std::to_string(mFd); }
