#pragma once
// What the kernel's device tree (/sys/class/block/<name>, under the system
// root so that tests lay their own tree) says about one block device: the
// whole disk it belongs to, its model, the bus it hangs on and, for a USB
// device, the USB identity of the nearest ancestor that carries idVendor.
// Stateless and thread-safe; missing attributes stay empty.
#include <string>
#include <vector>

struct CZQBlockDevice
{
    std::string name;          // kernel name, "sdb1"
    std::string devicePath;    // the device's folder in the tree, links resolved
    std::string wholeDisk;     // "sdb" (the name itself for a whole disk)
    std::string wholeDiskPath; // the whole disk's folder, links resolved
    std::string model;         // the whole disk's device/model, trimmed
    std::string busType;       // "USB", "SATA", "PCI-Express", "PCI", "Virtual Interface" or ""
    bool optical = false;      // a CD/DVD drive ("sr<n>")
    bool usb = false;          // the USB fields below were found
    std::string vendorId;      // "0x%04X" of idVendor
    std::string productId;     // "0x%04X" of idProduct
    std::string serial;
    std::string manufacturer;
    std::string product;
};

class CZQBlockDeviceX
{
public:
    static constexpr const char *CLASS_BLOCK = "/sys/class/block/";
    static constexpr const char *DEV_BLOCK = "/sys/dev/block/";
    static constexpr const char *BY_LABEL = "/dev/disk/by-label/";

    // false when the tree has no device of that name.
    static bool describe(const std::string &name, CZQBlockDevice &device);
    // Every block device of the tree, sorted by name (a whole disk before its
    // partitions).
    static std::vector<std::string> listNames();
    // The kernel name of device number major:minor, empty when unknown.
    static std::string nameOfDeviceNumber(unsigned major, unsigned minor);
    // The label /dev/disk/by-label gives the device ("\x20" decoded); empty
    // when none.
    static std::string labelOf(const std::string &name);
    // The bus named by a resolved device path.
    static std::string busTypeOf(const std::string &devicePath);
    // "0x%04X" of a hexadecimal sysfs number ("0a5c"); empty when not one.
    static std::string formatUSBNumber(const std::string &hex);
};
