#include "CZQLocalCommunicatorAddress.h"

#include "CZQSocketResult.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

bool CZQLocalCommunicatorAddress::setupAddress()
{
    const std::string path = getLocalPath();
    if (path.empty() || path.size() > kMaxPathLength)
        return false;
    std::memset(&mAddress, 0, sizeof(mAddress));
    auto *un = reinterpret_cast<sockaddr_un *>(&mAddress);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
    std::memset(&mDescription, 0, sizeof(mDescription));
    mDescription.ai_family = AF_UNIX;
    mDescription.ai_socktype = SOCK_STREAM;
    mDescription.ai_protocol = 0;
    mDescription.ai_addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    mDescription.ai_addr = reinterpret_cast<sockaddr *>(&mAddress);
    return true;
}

int CZQLocalCommunicatorAddress::bindWith(int socket)
{
    const std::string path = getLocalPath();
    if (!makeBindDirectory(path))
        return kZQSocketCreateFailed;
    if (bind(socket, mDescription.ai_addr, mDescription.ai_addrlen) != 0)
        return kZQSocketCreateFailed;
    if (chmod(path.c_str(), 0600) != 0) {
        unlink(path.c_str());
        return kZQSocketCreateFailed;
    }
    return kZQSocketOK;
}

bool CZQLocalCommunicatorAddress::makeBindDirectory(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0755;
}

void CZQLocalCommunicatorAddress::clearWorkFiles()
{
    const std::string path = getLocalPath();
    struct stat st {};
    // Only a socket is removed: a file of another kind at that path is not ours.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
}
