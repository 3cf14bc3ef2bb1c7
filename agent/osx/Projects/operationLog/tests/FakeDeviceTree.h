#pragma once
// Lays a device tree under a test's system root as the kernel shows it in
// /sys: devices with their attributes, /sys/class/block links, and labels in
// /dev/disk/by-label.
#include "TempSystemRoot.h"

#include <filesystem>
#include <string>

namespace oplog_test {

struct FakeUSBStick
{
    std::string disk = "sdb";
    std::string port = "1-1";
    std::string vendor = "0a5c";
    std::string product = "5801";
    std::string serial = "SN123";
    std::string manufacturer = "Acme";
    std::string productName = "Stick";
    std::string model = "Flash Disk      ";
    std::string label = "MY\\x20STICK";
};

class FakeDeviceTree
{
public:
    explicit FakeDeviceTree(const TempSystemRoot &root) : mRoot(root) {}

    // A USB stick with one partition (<disk>1).
    void addUSBStick(const FakeUSBStick &stick)
    {
        const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + stick.port;
        mRoot.write(usb + "/idVendor", stick.vendor + "\n");
        mRoot.write(usb + "/idProduct", stick.product + "\n");
        mRoot.write(usb + "/serial", stick.serial + "\n");
        mRoot.write(usb + "/manufacturer", stick.manufacturer + "\n");
        mRoot.write(usb + "/product", stick.productName + "\n");
        const std::string scsi = usb + "/" + stick.port + ":1.0/host6/target6:0:0/6:0:0:0";
        addDisk(scsi, stick.disk, stick.model, true);
        if (!stick.label.empty())
            label(stick.label, stick.disk + "1");
    }
    // A disk on the internal SATA bus, with one partition.
    void addSATADisk(const std::string &disk, const std::string &model)
    {
        addDisk("/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", disk, model, true);
    }
    // An optical drive on the SATA bus (sr0), no partitions.
    void addOpticalDrive(const std::string &name)
    {
        addDisk("/sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", name, "DVD-RW", false);
    }
    void label(const std::string &label, const std::string &name)
    {
        mRoot.mkdir("/dev/disk/by-label");
        std::filesystem::create_symlink("../../" + name, mRoot.path("/dev/disk/by-label/" + label));
    }
    void remove(const std::string &name) { std::filesystem::remove(mRoot.path("/sys/class/block/" + name)); }

private:
    void addDisk(const std::string &device, const std::string &disk, const std::string &model, bool partition)
    {
        mRoot.write(device + "/model", model + "\n");
        const std::string block = device + "/block/" + disk;
        mRoot.write(block + "/size", "1024\n");
        std::filesystem::create_directory_symlink("../..", mRoot.path(block + "/device"));
        link(disk, block);
        if (partition) {
            mRoot.write(block + "/" + disk + "1/partition", "1\n");
            link(disk + "1", block + "/" + disk + "1");
        }
    }
    void link(const std::string &name, const std::string &target)
    {
        mRoot.mkdir("/sys/class/block");
        std::filesystem::create_directory_symlink(mRoot.path(target), mRoot.path("/sys/class/block/" + name));
    }

    const TempSystemRoot &mRoot;
};

} // namespace oplog_test
