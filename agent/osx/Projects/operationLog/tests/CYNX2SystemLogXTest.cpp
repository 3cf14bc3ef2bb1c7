#include "CYNX2EventLoop.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerX.h"
#include "CYNX2PowerEventSource.h"
#include "CYNX2SystemLogX.h"
#include "CZQBlockDeviceX.h"
#include "CZQMountInfoX.h"
#include "FakeDeviceTree.h"
#include "OplogTestSupport.h"
#include "TestWait.h"
#include "YNX2SystemLogX.h"

#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

using namespace oplog_test;

namespace {

// The records of the open document as "command|child=value|..." lines.
std::vector<std::string> records(CYNX2OperationLogXMLMaker &maker)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    for (Poco::XML::Node *record = maker.getRoot()->firstChild(); record; record = record->nextSibling()) {
        if (record->nodeName() != "ynx2_operation_systems")
            continue;
        std::string line;
        for (Poco::XML::Node *field = record->firstChild(); field; field = field->nextSibling()) {
            const std::string name = field->nodeName();
            const std::string value = field->innerText();
            if (name == "collected" || name == "utc_diftime")
                line += "|" + name;
            else if (name == "command")
                line += value;
            else
                line += "|" + name + "=" + value;
        }
        out.push_back(line);
    }
    return out;
}

CYNX2Event volumeEvent(uint32_t kind, const CZQMountEntry &mount)
{
    CYNX2Event event;
    event.eventClass = CYNX2SystemLogX::VOLUME_CLASS;
    event.kind = kind;
    event.detail = std::make_shared<CZQMountEntry>(mount);
    return event;
}

CZQMountEntry mountOf(int id, const std::string &source, const std::string &point, const std::string &type = "vfat",
                      unsigned major = 8, unsigned minor = 17)
{
    CZQMountEntry entry;
    entry.mountId = id;
    entry.major = major;
    entry.minor = minor;
    entry.root = "/";
    entry.mountPoint = point;
    entry.fsType = type;
    entry.source = source;
    return entry;
}

class SystemLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(maker.init());
        CYNX2OperationLoggerX::setXMLMaker(&maker);
        root.mkdir("/usr/sbin");
        std::filesystem::copy_file(FAKE_DISKUTIL, root.path("/usr/sbin/diskutil"));
        root.mkdir("/fake");
        logger = std::make_unique<CYNX2SystemLogX>(loop);
    }
    void TearDown() override
    {
        logger.reset();
        CYNX2OperationLoggerX::setXMLMaker(nullptr);
        CYNX2SystemLogX::setClock(nullptr);
    }
    std::string diskutilCalls() const { return TempSystemRoot::read(root.path("/fake/diskutil.args")); }
    void post(const CYNX2Event &event)
    {
        loop.post(event);
        loop.drain();
    }
    void power(uint32_t kind)
    {
        CYNX2Event event;
        event.eventClass = YNX2SystemLogX::EVENT_CLASS;
        event.kind = kind;
        post(event);
    }

    OplogRoot root;
    FakeDeviceTree tree{root};
    CYNX2EventLoop loop;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", root.agentDir() + "/.operation.log", nullptr};
    std::unique_ptr<CYNX2SystemLogX> logger;
};

TEST_F(SystemLog, SleepAndWakeAreRecordedOnlyWithBothSwitchesAndNeverCounted)
{
    power(YNX2SystemLogX::KIND_SLEEP);
    power(YNX2SystemLogX::KIND_WAKE);
    power(YNX2SystemLogX::KIND_SESSION_ACTIVE);
    power(YNX2SystemLogX::KIND_SESSION_RESIGN);
    EXPECT_EQ(records(maker), (std::vector<std::string>{"SLEEP|collected|utc_diftime", "WAKE|collected|utc_diftime"}));
    EXPECT_EQ(maker.getRecordCount(), 0u);

    for (const char *tag : {"operation_system", "general_get_operation_flg"}) {
        root.setSetting(tag, "0");
        power(YNX2SystemLogX::KIND_SLEEP);
        EXPECT_EQ(records(maker).size(), 2u) << tag;
        root.setSetting(tag, "1");
    }
}

TEST_F(SystemLog, PowerOffLeavesTheEightByteMarkerWhateverTheSettings)
{
    const std::string marker = root.agentDir() + "/power.off";
    root.setSetting("general_get_operation_flg", "0");
    root.write("/Users/alice/.VelmoMacAgent/power.off", "an older and much longer content");
    power(YNX2SystemLogX::KIND_POWER_OFF);
    EXPECT_EQ(TempSystemRoot::read(marker), std::string("\x32\x78\x6E\x79\x00\x00\x00\x00", 8));
    power(YNX2SystemLogX::KIND_POWER_OFF);
    EXPECT_EQ(std::filesystem::file_size(marker), 8u);
    EXPECT_TRUE(records(maker).empty());
}

TEST_F(SystemLog, AStickIsRecordedAtMountAndUnmountWithItsUSBIdentity)
{
    tree.addUSBStick({});
    post(volumeEvent(1, mountOf(40, "/dev/sdb1", "/media/alice/STICK")));
    ASSERT_EQ(logger->mountedDevices().size(), 1u);
    EXPECT_EQ(logger->mountedDevices()[0].vRefNum, 40);
    EXPECT_EQ(logger->mountedDevices()[0].bsdName, "sdb1");
    EXPECT_EQ(logger->mountedDevices()[0].busType, "USB");
    post(volumeEvent(2, mountOf(40, "/dev/sdb1", "/media/alice/STICK")));
    EXPECT_TRUE(logger->mountedDevices().empty());
    EXPECT_EQ(records(maker),
              (std::vector<std::string>{"MOUNT_DEV|collected|utc_diftime|device_name=Flash Disk|device_path=MY STICK"
                                        "|vendorid=0x0A5C|vendorname=Acme|productid=0x5801|productname=Stick"
                                        "|serialno=SN123",
                                        "UNMOUNT_DEV|collected|utc_diftime|device_name=Flash Disk|device_path=MY STICK"}));
    EXPECT_EQ(maker.getRecordCount(), 2u);
}

TEST_F(SystemLog, VolumesThatAreNotUSBKeepNumberZero)
{
    tree.addSATADisk("sda", "INTERNAL SSD");
    post(volumeEvent(1, mountOf(50, "/dev/sda1", "/mnt/data", "ext4", 8, 1)));
    post(volumeEvent(1, mountOf(51, "server:/export", "/mnt/share", "nfs4", 0, 60)));
    ASSERT_EQ(logger->mountedDevices().size(), 2u);
    EXPECT_EQ(logger->mountedDevices()[0].vRefNum, 0);
    // Unknown to the list: an empty unmount record, and the first entry
    // numbered 0 goes.
    post(volumeEvent(2, mountOf(51, "server:/export", "/mnt/share", "nfs4", 0, 60)));
    EXPECT_EQ(logger->mountedDevices().size(), 1u);
    EXPECT_EQ(logger->mountedDevices()[0].devicePath, "");
    EXPECT_EQ(records(maker),
              (std::vector<std::string>{
                  "MOUNT_DEV|collected|utc_diftime|device_name=INTERNAL SSD|device_path=data|vendorid=|vendorname="
                  "|productid=|productname=|serialno=",
                  "MOUNT_DEV|collected|utc_diftime|device_name=|device_path=|vendorid=|vendorname=|productid="
                  "|productname=|serialno=",
                  "UNMOUNT_DEV|collected|utc_diftime|device_name=|device_path="}));
    EXPECT_EQ(diskutilCalls(), ""); // internal and network volumes are never checked
}

TEST_F(SystemLog, AForbiddenStickIsEjectedRightAfterItsMountRecord)
{
    root.setSetting("device_other", "2");
    tree.addUSBStick({.disk = "sdc", .port = "1-2", .serial = "OTHER", .label = ""});
    post(volumeEvent(1, mountOf(60, "/dev/sdc1", "/media/alice/NONAME", "vfat", 8, 33)));
    EXPECT_EQ(diskutilCalls(), "eject\tsdc1\n");
    EXPECT_NE(records(maker).at(0).find("device_path=NONAME"), std::string::npos);
}

TEST_F(SystemLog, TheSweepUnmountsAndEjectsEachForbiddenDeviceOnce)
{
    tree.addUSBStick({});
    tree.addSATADisk("sda", "INTERNAL SSD");
    tree.addOpticalDrive("sr0");
    struct Case {
        const char *cd, *other, *calls;
    };
    for (const Case c : {Case{"0", "2", "unmount\tsdb\neject\tsdb\n"}, Case{"2", "0", "unmount\tsr0\neject\tsr0\n"},
                         Case{"1", "1", ""}}) {
        root.setSetting("device_cd_dvd", c.cd);
        root.setSetting("device_other", c.other);
        std::filesystem::remove(root.path("/fake/diskutil.args"));
        CYNX2SystemLogX::ejectStragfe();
        EXPECT_EQ(diskutilCalls(), c.calls) << c.cd << c.other;
    }
    root.write("/fake/diskutil.status", "1");
    EXPECT_EQ(CYNX2SystemLogX::runDiskutil("eject", "sdb"), 256);
    std::filesystem::remove(root.path("/usr/sbin/diskutil"));
    EXPECT_EQ(CYNX2SystemLogX::runDiskutil("eject", "sdb"), -1);
}

TEST_F(SystemLog, AnEventForADestroyedLoggerReachesNothing)
{
    logger.reset();
    power(YNX2SystemLogX::KIND_POWER_OFF);
    YNX2SystemLogX::reportSystemLog(YNX2SystemLogX::KIND_SLEEP);
    post(volumeEvent(1, mountOf(40, "/dev/sdb1", "/media/x")));
    EXPECT_FALSE(std::filesystem::exists(root.agentDir() + "/power.off"));
    EXPECT_TRUE(records(maker).empty());
}

TEST(EventLoop, AHandlerRemovedOnAnotherThreadIsNeverCalledAfterwards)
{
    CYNX2EventLoop loop;
    TestSignal entered, release;
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
    const uint64_t id = loop.addHandler(7, [&](const CYNX2Event &) {
        running = true;
        ++calls;
        entered.notify();
        release.waitFor(1);
        running = false;
    });
    std::thread main([&] { loop.run(); });
    loop.post({7, 0, nullptr});
    ASSERT_TRUE(entered.waitFor(1));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        loop.removeHandler(id);
        EXPECT_FALSE(running.load());
        removed = true;
    });
    release.notify();
    remover.join();
    EXPECT_TRUE(removed.load());
    loop.post({7, 0, nullptr});
    TestSignal other;
    loop.addHandler(8, [&](const CYNX2Event &) { other.notify(); });
    loop.post({8, 0, nullptr});
    ASSERT_TRUE(other.waitFor(1)); // the 7 before it has been handled by now
    loop.quit();
    main.join();
    EXPECT_EQ(calls.load(), 1);
}

TEST(DeviceControl, TheDecisionTable)
{
    MountedDevice stick;
    stick.serialNo = "AbC1";
    stick.vendorId = "0x0A5C";
    stick.productId = "0x5801";
    MountedDevice disc;
    disc.isCdDvd = true;
    auto serial = [](const char *s, const char *v, const char *p, int64_t start = 0, int64_t end = 0) {
        CYNX2DeviceWhiteItem item(s, v, p);
        item.startTime = start;
        item.endTime = end;
        return item;
    };
    CYNX2DeviceWhiteItem suspend;
    suspend.kind = CYNX2DeviceWhiteItem::SUSPEND_UNTIL;
    suspend.limitTime = 2000;
    const int64_t now = 1500;
    struct Case {
        const char *name;
        const MountedDevice &device;
        bool on;
        int cd, other;
        std::list<CYNX2DeviceWhiteItem> white;
        int64_t now;
        bool eject;
    };
    const Case cases[] = {
        {"control off", stick, false, 2, 2, {}, now, false},
        {"other forbidden", stick, true, 0, 2, {}, now, true},
        {"other read-only", stick, true, 2, 1, {}, now, false},
        {"disc uses cd state", disc, true, 2, 0, {}, now, true},
        {"disc allowed", disc, true, 0, 2, {}, now, false},
        {"serial matches", stick, true, 0, 2, {serial("AbC1", "", "")}, now, false},
        {"serial case counts", stick, true, 0, 2, {serial("abc1", "", "")}, now, true},
        {"ids ignore case", stick, true, 0, 2, {serial("", "0x0a5c", "0X5801")}, now, false},
        {"other ids", stick, true, 0, 2, {serial("", "0x0781", "")}, now, true},
        {"all empty covers all", stick, true, 0, 2, {serial("", "", "")}, now, false},
        {"window start", stick, true, 0, 2, {serial("AbC1", "", "", 1500, 1600)}, now, false},
        {"window end excluded", stick, true, 0, 2, {serial("AbC1", "", "", 1400, 1500)}, now, true},
        {"before window", stick, true, 0, 2, {serial("AbC1", "", "", 1501, 1600)}, now, true},
        {"suspended", stick, true, 0, 2, {suspend}, now, false},
        {"suspension over", stick, true, 0, 2, {suspend}, 2000, true},
        {"name entries play no part", stick, true, 0, 2, {CYNX2DeviceWhiteItem("Flash Disk")}, now, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2SystemLogX::necessaryDevCtrl(c.device, c.on, c.cd, c.other, c.white, c.now), c.eject) << c.name;
}

TEST(BlockDevice, BusTypesFromTheDevicePath)
{
    struct Case {
        const char *path, *bus;
    };
    for (const Case c : {
             Case{"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "USB"},
             Case{"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "SATA"},
             Case{"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "PCI-Express"},
             Case{"/sys/devices/virtual/block/loop0", "Virtual Interface"},
             Case{"/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda", "Virtual Interface"},
             Case{"/sys/devices/pci0000:00/0000:00:1f.2/host0/target0:0:0/0:0:0:0/block/sdz", "PCI"},
             Case{"/sys/devices/platform/mmc0/block/mmcblk0", ""},
         })
        EXPECT_EQ(CZQBlockDeviceX::busTypeOf(c.path), c.bus) << c.path;
    EXPECT_EQ(CZQBlockDeviceX::formatUSBNumber("0a5c"), "0x0A5C");
    EXPECT_EQ(CZQBlockDeviceX::formatUSBNumber("12345"), "0x12345");
    EXPECT_EQ(CZQBlockDeviceX::formatUSBNumber("zz"), "");
}

TEST(BlockDevice, DescribesAPartitionByItsWholeDiskAndUSBAncestor)
{
    OplogRoot root;
    FakeDeviceTree tree(root);
    tree.addUSBStick({});
    tree.addOpticalDrive("sr0");
    CZQBlockDevice device;
    ASSERT_TRUE(CZQBlockDeviceX::describe("sdb1", device));
    EXPECT_EQ(device.wholeDisk, "sdb");
    EXPECT_EQ(device.model, "Flash Disk");
    EXPECT_EQ(device.busType, "USB");
    EXPECT_TRUE(device.usb);
    EXPECT_EQ(device.vendorId, "0x0A5C");
    EXPECT_EQ(device.serial, "SN123");
    EXPECT_EQ(CZQBlockDeviceX::labelOf("sdb1"), "MY STICK");
    EXPECT_EQ(CZQBlockDeviceX::listNames(), (std::vector<std::string>{"sdb", "sdb1", "sr0"}));
    ASSERT_TRUE(CZQBlockDeviceX::describe("sr0", device));
    EXPECT_TRUE(device.optical);
    EXPECT_FALSE(device.usb);
    EXPECT_FALSE(CZQBlockDeviceX::describe("../sdb", device));
    EXPECT_FALSE(CZQBlockDeviceX::describe("nosuch", device));
}

TEST(MountInfo, ParsesTheKernelTable)
{
    const auto entries = CZQMountInfoX::parse(
        "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "garbage line\n"
        "40 27 8:17 / /media/alice/MY\\040STICK rw,relatime shared:5 - vfat /dev/sdb1 rw\n"
        "41 27 0:60 / /mnt/share rw - nfs4 server:/export rw\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/mnt/parent dir");
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[1].mountId, 40);
    EXPECT_EQ(entries[1].major, 8u);
    EXPECT_EQ(entries[1].minor, 17u);
    EXPECT_EQ(entries[1].mountPoint, "/media/alice/MY STICK");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_TRUE(CZQMountInfoX::isNetworkFileSystem(entries[2].fsType));
    EXPECT_FALSE(CZQMountInfoX::isNetworkFileSystem(entries[1].fsType));
}

} // namespace
