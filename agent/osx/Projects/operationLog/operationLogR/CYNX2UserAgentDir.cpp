#include "CYNX2UserAgentDir.h"

#include "CZQUserAccountX.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CYNX2UserAgentDir::CYNX2UserAgentDir(const std::string &home, const std::string &userName)
{
    CZQUserAccount account;
    if (home.empty() || userName.empty() || !CZQUserAccountX::byName(userName, account))
        return;
    const int homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (homeFd < 0)
        return;
    const int fd = ::openat(homeFd, ".VelmoMacAgent", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(homeFd);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == account.uid) {
        mFd = fd;
        mUid = account.uid;
    } else if (fd >= 0) {
        ::close(fd);
    }
}

CYNX2UserAgentDir::~CYNX2UserAgentDir()
{
    if (mFd >= 0)
        ::close(mFd);
}

bool CYNX2UserAgentDir::hasRegularFile(const std::string &name) const
{
    struct stat st;
    return mFd >= 0 && name.find('/') == std::string::npos &&
           ::fstatat(mFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == mUid;
}

bool CYNX2UserAgentDir::remove(const std::string &name) const
{
    return hasRegularFile(name) && ::unlinkat(mFd, name.c_str(), 0) == 0;
}
