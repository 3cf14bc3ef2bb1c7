#include "CZQDirectoryIteratorX.h"

#include "CZQFSItemX.h"
#include "CZQSystemRoot.h"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <vector>

namespace {

// File systems reached through a server: the walk of every volume skips them.
bool isNetworkFileSystem(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x564C:     // NCP
    case 0x5346414F: // AFS
    case 0x01021997: // 9P
    case 0x65735546: // FUSE (sshfs and the like)
        return true;
    default:
        return false;
    }
}

std::string volumesDir()
{
    return CZQSystemRoot::path("/Volumes/");
}

} // namespace

CZQDirectoryIteratorX::~CZQDirectoryIteratorX() = default;

void CZQDirectoryIteratorX::iterateDir()
{
    // Volume indices follow the names in order, so repeated walks agree.
    const std::string volumes = volumesDir();
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(volumes.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string root = volumes + name;
        struct stat info{};
        struct statfs fs{};
        if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || ::statfs(root.c_str(), &fs) != 0)
            continue;
        if (isNetworkFileSystem(static_cast<long>(fs.f_type)))
            continue;
        pushPath(name);
        iterateDir(name + "/");
        popPath();
    }
}

void CZQDirectoryIteratorX::iterateDir(const std::string &path)
{
    std::string real = path.empty() || path.front() != '/' ? volumesDir() + path : path;
    if (real.back() != '/')
        real += '/';
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(real.c_str()), &::closedir);
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Links count as files, as the catalog reports them.
            struct stat info{};
            isDirectory = ::lstat((real + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        CZQFSItemX item(this, real, name, isDirectory);
        if (isDirectory)
            directoryJob(&item);
        else
            fileJob(&item);
    }
}
