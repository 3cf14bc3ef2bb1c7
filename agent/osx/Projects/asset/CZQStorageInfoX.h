#pragma once
// The storage devices by model and protocol, from /sys/class/block under the
// system root: a disk and its partitions share model, protocol and bus path
// and give one entry; two identical disks on different buses give two.
// Devices of size 0 (unused loop and RAM devices) are not listed.
#include <string>
#include <vector>

struct StorageInfo
{
    std::string model; // the device's model, else the kernel's disk name (vda)
    std::string protocol;
};

struct StorageInfoEx
{
    std::string model;
    std::string protocol;
    std::string busPath;
};

class CZQStorageInfoX
{
public:
    void collectStorageInfo();
    // "USB", "SATA", "PCI-Express", "Virtual Interface", "PCI" or "" from a
    // device's sysfs path.
    static std::string protocolOf(const std::string &devicePath);

    std::vector<StorageInfo> &list() { return mList; }

private:
    std::vector<StorageInfo> mList;
};
