#include "CZQFSItemX.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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
    // Names are stored as written (a copy from a Mac may carry decomposed
    // accents); the inventory compares composed names. A name that is not
    // UTF-8 is shown as stored.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return mName;
    const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(mName);
    if (decoded.indexOf(static_cast<char16_t>(0xFFFD)) >= 0 && mName.find("\xEF\xBF\xBD") == std::string::npos)
        return mName;
    const icu::UnicodeString composed = nfc->normalize(decoded, status);
    if (U_FAILURE(status))
        return mName;
    std::string out;
    composed.toUTF8String(out);
    return out;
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
