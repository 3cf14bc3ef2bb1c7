#pragma once
// The identity of one volume or storage device as the system logger records
// it: the device behind a mount, or one physical device of the eject sweep.
#include <cstdint>
#include <string>

struct MountedDevice
{
    // The mount's id in the kernel's mount table; 0 while the volume has not
    // been identified as a USB device.
    int32_t vRefNum = 0;
    std::string deviceName;  // the disk's model
    std::string devicePath;  // the volume name: its label, else the mount point's name
    std::string vendorId;    // "0x%04X"
    std::string productId;   // "0x%04X"
    std::string serialNo;
    std::string productName;
    std::string vendorName;
    std::string bsdName;     // kernel name: the mounted partition, or the first media of a device
    std::string busType;     // "USB", "SATA", "PCI", "PCI-Express", "Virtual Interface"
    std::string busPath;     // the whole disk's place in the device tree (sweep only)
    std::string mediaKind;   // "IOMedia", "IOCDMedia"
    bool isCdDvd = false;
};
