#pragma once
// The mounted local volumes (block devices only) with their file-system
// names and sizes, in mount order. Network shares are never listed.
#include <string>
#include <vector>

struct VolumeInfo
{
    std::string name;
    std::string fileSystem; // "HFS Plus", "ISO 9660", "MS-DOS", ... or empty
    std::string capacity;   // total bytes; empty when the volume cannot be measured
    std::string free;       // bytes free for use
};

class CZQVolumeInfoX
{
public:
    void collectVolumeInfo();
    // The file-system name the inventory shows for a Linux file-system type.
    static std::string fileSystemName(const std::string &fsType);

    std::vector<VolumeInfo> &list() { return mList; }

private:
    std::vector<VolumeInfo> mList;
};
