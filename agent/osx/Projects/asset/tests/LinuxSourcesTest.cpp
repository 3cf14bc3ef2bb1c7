#include "AssetTestRoot.h"

#include "CZQLocalVolumesX.h"
#include "CZQNICInfoX.h"
#include "CZQStorageInfoX.h"
#include "CZQVolumeInfoX.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace asset_test;
namespace fs = std::filesystem;

namespace {

// One interface folder as the kernel shows it.
void netInterface(const TempSystemRoot &root, const std::string &name, int index, const std::string &address,
                  const char *speed, const char *driver, int type = 1)
{
    const std::string dir = "/sys/class/net/" + name + "/";
    root.write(dir + "ifindex", std::to_string(index) + "\n");
    root.write(dir + "type", std::to_string(type) + "\n");
    if (!address.empty())
        root.write(dir + "address", address + "\n");
    if (speed)
        root.write(dir + "speed", std::string(speed) + "\n");
    if (driver) {
        root.mkdir("/sys/bus/pci/drivers/" + std::string(driver));
        root.mkdir(dir + "device");
        fs::create_symlink(root.path("/sys/bus/pci/drivers/" + std::string(driver)), root.path(dir + "device/driver"));
    }
}

// A disk under `devicePath` with its partitions, linked from /sys/class/block.
void disk(const TempSystemRoot &root, const std::string &devicePath, const std::string &name, const char *model,
          int partitions, const char *size = "1000")
{
    const std::string dir = devicePath + "/block/" + name;
    root.write(dir + "/size", std::string(size) + "\n");
    if (model)
        root.write(devicePath + "/model", std::string(model) + "   \n");
    root.mkdir("/sys/class/block");
    fs::create_directory_symlink(root.path(devicePath), root.path(dir + "/device"));
    fs::create_directory_symlink(root.path(dir), root.path("/sys/class/block/" + name));
    for (int i = 1; i <= partitions; ++i) {
        const std::string part = name + std::to_string(i);
        root.write(dir + "/" + part + "/partition", std::to_string(i) + "\n");
        root.write(dir + "/" + part + "/size", "500\n");
        fs::create_directory_symlink(root.path(dir + "/" + part), root.path("/sys/class/block/" + part));
    }
}

} // namespace

TEST(LinuxSources, InterfacesWithAMACAreListedInIndexOrder)
{
    TempSystemRoot root;
    netInterface(root, "lo", 1, "00:00:00:00:00:00", nullptr, nullptr, 772);
    netInterface(root, "wlan0", 3, "AA:BB:CC:00:11:22", "-1", "iwlwifi");
    netInterface(root, "eth0", 2, "00:1b:63:aa:00:01", "1000", "e1000e");
    netInterface(root, "tun0", 4, "", nullptr, nullptr, 65534); // no hardware address
    netInterface(root, "veth1", 5, "02:42:ac:11:00:02", "10000", nullptr);
    netInterface(root, "zero0", 6, "00:00:00:00:00:00", "100", nullptr);
    CZQNICInfoX nics;
    nics.collectNICInfo();
    ASSERT_EQ(nics.list().size(), 3u);
    const struct
    {
        const char *name, *mac, *speed;
    } expected[] = {{"e1000e", "001b63aa0001", "1000000000"}, {"iwlwifi", "aabbcc001122", ""},
                    {"veth1", "0242ac110002", "10000000000"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nics.list()[i].name, expected[i].name);
        EXPECT_EQ(nics.list()[i].macAddress, expected[i].mac);
        EXPECT_EQ(nics.list()[i].speed, expected[i].speed);
        EXPECT_EQ(nics.list()[i].listingNumber, -1);
    }
    EXPECT_EQ(nics.findNICInfo("AA:BB:CC:00:11:22", CZQNICInfoX::COLON_SEPARATED_LOWER), 1);
    EXPECT_EQ(nics.findNICInfo("AA:BB:CC:00:11:22", CZQNICInfoX::COLON_SEPARATED), -1) << "case kept";
    EXPECT_EQ(nics.findNICInfo("00:00:00:00:00:00", CZQNICInfoX::COLON_SEPARATED_LOWER), -1);
}

TEST(LinuxSources, OneStorageEntryPerModelProtocolAndBusPath)
{
    TempSystemRoot root;
    disk(root, "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", "Samsung SSD 860", 3);
    disk(root, "/sys/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0", "sdb", "Samsung SSD 860", 0);
    disk(root, "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdc",
         "Cruzer Blade", 1);
    disk(root, "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "WDC PC SN730", 2);
    disk(root, "/sys/devices/pci0000:00/0000:00:04.0/virtio1", "vda", nullptr, 1);
    disk(root, "/sys/devices/virtual/block/loop0dev", "loop0", nullptr, 0, "0"); // unused: not listed
    CZQStorageInfoX storages;
    storages.collectStorageInfo();
    const auto &list = storages.list();
    ASSERT_EQ(list.size(), 5u);
    const struct
    {
        const char *model, *protocol;
    } expected[] = {{"WDC PC SN730", "PCI-Express"}, {"Samsung SSD 860", "SATA"}, {"Samsung SSD 860", "SATA"},
                    {"Cruzer Blade", "USB"},          {"vda", "Virtual Interface"}};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].model, expected[i].model) << i;
        EXPECT_EQ(list[i].protocol, expected[i].protocol) << i;
    }
    EXPECT_EQ(CZQStorageInfoX::protocolOf("/sys/devices/pci0000:00/0000:00:1f.0/host0/block/sda"), "PCI");
    EXPECT_EQ(CZQStorageInfoX::protocolOf("/sys/devices/platform/mmc0"), "");
}

TEST(LinuxSources, VolumesAreTheFirstMountsOfBlockDevicesNamedByLabelOrMountPoint)
{
    TempSystemRoot root;
    root.write("/proc/self/mountinfo",
               "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
               "23 22 0:21 / /proc rw - proc proc rw\n"
               "24 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
               "25 22 0:45 / /mnt/share rw - nfs4 server:/export rw\n"
               "26 22 7:0 / /media/alice/Install\\040Disc ro - iso9660 /dev/loop0 ro\n"
               "27 22 8:2 /home /home rw - ext4 /dev/sda2 rw\n"
               "28 22 8:17 / /media/alice/MACDISK rw - hfsplus /dev/sdb1 rw\n"
               "29 22 0:50 / /tmpfs rw - tmpfs tmpfs rw\n"
               "30 22 8:33 / /media/usb rw - exfat /dev/sdc1 rw\n"
               "garbage line\n");
    root.mkdir("/dev/disk/by-label");
    fs::create_symlink("../../sdb1", root.path("/dev/disk/by-label/Mac\\x20Backup"));
    root.mkdir("/boot/efi");
    root.mkdir("/media/usb");

    const std::vector<LocalVolume> volumes = CZQLocalVolumesX::localVolumes();
    std::vector<std::string> names, mounts;
    for (const LocalVolume &v : volumes) {
        names.push_back(v.name);
        mounts.push_back(v.mountPoint);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/", "efi", "Install Disc", "Mac Backup", "usb"}));
    EXPECT_EQ(mounts[2], "/media/alice/Install Disc");
    EXPECT_EQ(volumes[0].realPath, root.path("/"));

    CZQVolumeInfoX info;
    info.collectVolumeInfo();
    ASSERT_EQ(info.list().size(), 5u);
    const char *systems[] = {"", "MS-DOS", "ISO 9660", "HFS Plus", "MS-DOS"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(info.list()[i].fileSystem, systems[i]) << i;
    // Measured where the mount point exists under the root; empty elsewhere.
    EXPECT_FALSE(info.list()[0].capacity.empty());
    EXPECT_NE(info.list()[0].free, "");
    EXPECT_EQ(info.list()[2].capacity, "");
    EXPECT_EQ(CZQVolumeInfoX::fileSystemName("hfs"), "HFS");
    EXPECT_EQ(CZQVolumeInfoX::fileSystemName("ext4"), "");
}

TEST(LinuxSources, ThisMachinesInterfacesAndDisksAreListedByName)
{
    ASSERT_EQ(std::getenv("VELMO_SYSTEM_ROOT"), nullptr);
    size_t withAddress = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/sys/class/net", error)) {
        std::ifstream type(entry.path() / "type"), address(entry.path() / "address");
        int kind = 0;
        std::string mac;
        if (type >> kind && kind != 772 && address >> mac && mac.size() == 17 && mac != "00:00:00:00:00:00")
            ++withAddress;
    }
    CZQNICInfoX nics;
    nics.collectNICInfo();
    EXPECT_EQ(nics.list().size(), withAddress);
    for (const NICInfo &nic : nics.list())
        EXPECT_FALSE(nic.name.empty()) << nic.macAddress;

    CZQStorageInfoX storages;
    storages.collectStorageInfo();
    for (const StorageInfo &storage : storages.list())
        EXPECT_FALSE(storage.model.empty()) << storage.protocol;
    if (fs::exists("/sys/class/block/vda") || fs::exists("/sys/class/block/sda") || fs::exists("/sys/class/block/nvme0n1")) {
        EXPECT_FALSE(storages.list().empty());
    }
}
