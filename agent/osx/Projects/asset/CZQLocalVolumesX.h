#pragma once
// The local volumes among the mounted file systems (CZQMountInfoX): the first
// mount of each block device, named by its file-system label
// (/dev/disk/by-label) or else by its mount point's last component ("/" for
// the root).
#include <string>
#include <vector>

struct LocalVolume
{
    std::string name;
    std::string mountPoint; // as the kernel sees it
    std::string fsType;
    std::string realPath;   // the mount point under the system root
};

class CZQLocalVolumesX
{
public:
    static std::vector<LocalVolume> localVolumes();
};
