#pragma once
// The mounted file systems as /proc/self/mountinfo (under the system root)
// lists them, and the local volumes among them: the first mount of each
// block device, named by its file-system label (/dev/disk/by-label) or else
// by its mount point's last component ("/" for the root).
#include <string>
#include <vector>

struct MountEntry
{
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint; // unescaped, as the kernel sees it
    std::string fsType;
    std::string source;
};

struct LocalVolume
{
    std::string name;
    std::string mountPoint; // as the kernel sees it
    std::string fsType;
    std::string realPath;   // the mount point under the system root
};

class CZQMountInfoX
{
public:
    static std::vector<MountEntry> readMounts();
    static std::vector<MountEntry> parseMounts(const std::string &text);
    static std::vector<LocalVolume> localVolumes();
};
