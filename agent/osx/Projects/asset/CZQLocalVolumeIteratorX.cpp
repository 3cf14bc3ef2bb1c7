#include "CZQLocalVolumeIteratorX.h"

#include "CZQLocalVolumesX.h"

#include <sys/stat.h>

CZQLocalVolumeIteratorX::~CZQLocalVolumeIteratorX() = default;

void CZQLocalVolumeIteratorX::iterateDir()
{
    for (const LocalVolume &volume : CZQLocalVolumesX::localVolumes()) {
        struct stat info{};
        if (::stat(volume.realPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        mOnVolume = true;
        mVolumeDevice = info.st_dev;
        mVolumePrefix = volume.name + "/";
        mVolumeRoot = volume.realPath;
        if (mVolumeRoot.back() != '/')
            mVolumeRoot += '/';
        pushPath(volume.name);
        CZQDirectoryIteratorX::iterateDir(mVolumeRoot);
        popPath();
        mOnVolume = false;
    }
}

void CZQLocalVolumeIteratorX::iterateDir(const std::string &path)
{
    if (!mOnVolume) {
        CZQDirectoryIteratorX::iterateDir(path);
        return;
    }
    // Walk paths of a volume begin with its name; the files lie below its
    // mount point.
    std::string real = path;
    if (real.rfind(mVolumePrefix, 0) == 0)
        real = mVolumeRoot + real.substr(mVolumePrefix.size());
    struct stat info{};
    if (::lstat(real.c_str(), &info) != 0 || info.st_dev != mVolumeDevice)
        return;
    CZQDirectoryIteratorX::iterateDir(real);
}
