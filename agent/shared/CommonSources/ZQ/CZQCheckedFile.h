#pragma once
// Opening, for reading as root, a file that someone else controls (a user's
// list, a saved log): no symbolic link is followed, and the file must be a
// regular file of the expected owner and no larger than a bound. The checks
// are made on the opened descriptor, so a file swapped in after the check is
// never the one read; parsers that want a path take path(), which names the
// descriptor itself.
#include <string>
#include <sys/types.h>

class CZQCheckedFile
{
public:
    // Opens `path` relative to `dirFd` (AT_FDCWD for an absolute or current
    // path). On refusal: -1, and `refusal` says why.
    static int open(int dirFd, const std::string &path, uid_t owner, off_t maxBytes, std::string &refusal);

    // Owns an opened descriptor, or -1.
    explicit CZQCheckedFile(int fd) : mFd(fd) {}
    ~CZQCheckedFile();
    CZQCheckedFile(const CZQCheckedFile &) = delete;
    CZQCheckedFile &operator=(const CZQCheckedFile &) = delete;

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    // "/dev/fd/N": the checked file itself, whatever its path names by now.
    std::string path() const { return "/dev/fd/" + std::to_string(mFd); }

private:
    int mFd;
};
