#include "CZQVolumeInfoX.h"

#include "CZQLocalVolumesX.h"

#include <sys/statvfs.h>

std::string CZQVolumeInfoX::fileSystemName(const std::string &fsType)
{
    // "High Sierra", "Audio CD" and "Photo CD" have no Linux file system.
    if (fsType == "hfsplus")
        return "HFS Plus";
    if (fsType == "hfs")
        return "HFS";
    if (fsType == "iso9660")
        return "ISO 9660";
    if (fsType == "vfat" || fsType == "exfat")
        return "MS-DOS";
    return std::string();
}

void CZQVolumeInfoX::collectVolumeInfo()
{
    for (const LocalVolume &volume : CZQLocalVolumesX::localVolumes()) {
        VolumeInfo info;
        info.name = volume.name;
        info.fileSystem = fileSystemName(volume.fsType);
        struct statvfs fs{};
        if (::statvfs(volume.realPath.c_str(), &fs) == 0) {
            const unsigned long long unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
            info.capacity = std::to_string(static_cast<unsigned long long>(fs.f_blocks) * unit);
            info.free = std::to_string(static_cast<unsigned long long>(fs.f_bavail) * unit);
        }
        mList.push_back(info);
    }
}
