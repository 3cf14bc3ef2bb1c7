#include "CYNX2UserAgentDir.h"

#include "CYNX2Settings.h"
#include "CZQCheckedFile.h"
#include "CZQUserAccountX.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

CYNX2UserAgentDir::CYNX2UserAgentDir(const std::string &home)
{
    open(home, true, 0);
}

CYNX2UserAgentDir::CYNX2UserAgentDir(const std::string &home, const std::string &userName)
{
    CZQUserAccount account;
    if (!userName.empty() && CZQUserAccountX::byName(userName, account))
        open(home, false, account.uid);
}

void CYNX2UserAgentDir::open(const std::string &home, bool ownerOfHome, uid_t uid)
{
    if (home.empty())
        return;
    const int homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (homeFd < 0)
        return;
    struct stat st;
    if (ownerOfHome) {
        if (::fstat(homeFd, &st) != 0) {
            ::close(homeFd);
            return;
        }
        uid = st.st_uid;
    }
    const int fd = ::openat(homeFd, CYNX2Settings::USER_AGENT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(homeFd);
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == uid) {
        mFd = fd;
        mUid = uid;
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
    time_t ignored;
    return modificationTime(name, ignored);
}

bool CYNX2UserAgentDir::modificationTime(const std::string &name, time_t &when) const
{
    struct stat st;
    if (mFd < 0 || !isPlainName(name) || ::fstatat(mFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != mUid)
        return false;
    when = st.st_mtime;
    return true;
}

int CYNX2UserAgentDir::openForReading(const std::string &name, off_t maxBytes, std::string &refusal) const
{
    if (mFd < 0) {
        refusal = "no agent directory of the user";
        return -1;
    }
    if (!isPlainName(name)) {
        refusal = "not a name in the agent directory";
        return -1;
    }
    return CZQCheckedFile::open(mFd, name, mUid, maxBytes, refusal);
}

bool CYNX2UserAgentDir::remove(const std::string &name) const
{
    return hasRegularFile(name) && ::unlinkat(mFd, name.c_str(), 0) == 0;
}
