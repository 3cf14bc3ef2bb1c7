#include "CZQCheckedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int CZQCheckedFile::open(int dirFd, const std::string &path, uid_t owner, off_t maxBytes, std::string &refusal)
{
    refusal.clear();
    // O_NONBLOCK: a fifo put in the file's place must not hang the reader.
    const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refusal = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        refusal = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (st.st_uid != owner)
        refusal = "owned by uid " + std::to_string(st.st_uid);
    else if (st.st_size > maxBytes)
        refusal = "larger than " + std::to_string(maxBytes) + " bytes";
    if (!refusal.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

CZQCheckedFile::~CZQCheckedFile()
{
    if (mFd >= 0)
        ::close(mFd);
}
