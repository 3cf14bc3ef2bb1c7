#include "CZQFSItemX.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// Where a copy from a Mac keeps the 32 bytes of Finder information; its first
// four bytes are the file type.
constexpr char kFinderInfoAttribute[] = "user.com.apple.FinderInfo";

} // namespace

CZQFSItemX::CZQFSItemX(CZQDirectoryIterator *walker, const std::string &location, const std::string &name,
                       bool isDirectory)
    : CZQFSItem(walker), mLocation(location), mName(name), mNodeFlags(isDirectory ? NODE_IS_DIRECTORY : 0)
{
}

CZQFSItemX::~CZQFSItemX() = default;

bool CZQFSItemX::isVisible()
{
    return mName.empty() || mName.front() != '.';
}

std::string CZQFSItemX::getName()
{
    return mName;
}

std::string CZQFSItemX::getDisplayName()
{
    // Linux file systems keep names as written, normally composed already;
    // the name is what the desktop shows.
    return mName;
}

void CZQFSItemX::loadDates()
{
    if (mDatesLoaded)
        return;
    mDatesLoaded = true;
    struct statx info{};
    const std::string path = getRefPath();
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return;
    mModification = static_cast<time_t>(info.stx_mtime.tv_sec);
    mAccess = static_cast<time_t>(info.stx_atime.tv_sec);
    mCreation = (info.stx_mask & STATX_BTIME) ? static_cast<time_t>(info.stx_btime.tv_sec) : mModification;
}

time_t CZQFSItemX::getCreationDate()
{
    loadDates();
    return mCreation;
}

time_t CZQFSItemX::getModificationDate()
{
    loadDates();
    return mModification;
}

time_t CZQFSItemX::getAccessDate()
{
    loadDates();
    return mAccess;
}

std::string CZQFSItemX::getFileType()
{
    char info[32];
    const ssize_t size = ::lgetxattr(getRefPath().c_str(), kFinderInfoAttribute, info, sizeof info);
    if (size < 4 || (info[0] == 0 && info[1] == 0 && info[2] == 0 && info[3] == 0))
        return std::string();
    return std::string(info, 4);
}
