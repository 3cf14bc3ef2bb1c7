#include "CYNX2SystemLogX.h"

#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2Settings.h"
#include "CZQBlockDeviceX.h"
#include "CZQDateUtils.h"
#include "CZQMountInfoX.h"
#include "CZQSystemRoot.h"
#include "YNX2SystemLogX.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::atomic<const CZQClock *> sClock{nullptr};

int64_t now()
{
    const CZQClock *clock = sClock.load();
    return (clock ? *clock : CZQClock::system()).now();
}

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void trace(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->trace(text);
    } catch (...) {
    }
}

std::string classText(uint32_t code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text.push_back(static_cast<char>((code >> shift) & 0xFF));
    return text;
}

std::string lastComponent(const std::string &path)
{
    if (path == "/")
        return path;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel name of a mount's device: the source's name when the device
// tree knows it, else the name of its device number.
std::string blockNameOf(const CZQMountEntry &mount)
{
    if (mount.source.compare(0, 5, "/dev/") == 0) {
        const std::string name = lastComponent(mount.source);
        CZQBlockDevice device;
        if (CZQBlockDeviceX::describe(name, device))
            return name;
    }
    return CZQBlockDeviceX::nameOfDeviceNumber(mount.major, mount.minor);
}

const unsigned char kMarker[8] = {0x32, 0x78, 0x6E, 0x79, 0x00, 0x00, 0x00, 0x00};

} // namespace

CZQRunner *CYNX2SystemLogX::newLogger() { return new CYNX2SystemLogX(); }

CYNX2SystemLogX::CYNX2SystemLogX(CYNX2EventLoop &loop)
{
    installHandler(loop, {VOLUME_CLASS});
    YNX2SystemLogX::use(this, loop);
}

CYNX2SystemLogX::~CYNX2SystemLogX()
{
    YNX2SystemLogX::unuse(this);
    removeHandler();
}

void CYNX2SystemLogX::setClock(const CZQClock *clock) { sClock = clock; }

std::string CYNX2SystemLogX::markerPath()
{
    const std::string dir = CYNX2Settings::getUserAgentPath();
    return dir.empty() ? std::string() : dir + POWER_OFF_MARKER;
}

void CYNX2SystemLogX::gotEvent(const CYNX2Event &event)
{
    info("+++ Called CYNX2SystemLogX::gotEventn ");
    info("GetEventClass:" + classText(event.eventClass));
    if (event.eventClass == YNX2SystemLogX::EVENT_CLASS) {
        if (event.kind == YNX2SystemLogX::KIND_SLEEP || event.kind == YNX2SystemLogX::KIND_WAKE) {
            bool wanted = false;
            try {
                CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
                wanted = settings->isCollectOperationLog() && settings->isCollectSystemOperationLog();
            } catch (...) {
            }
            if (!wanted)
                return;
            const bool sleep = event.kind == YNX2SystemLogX::KIND_SLEEP;
            saveAsXML(sleep ? SYSTEM_LOG_COMMAND_SLEEP : SYSTEM_LOG_COMMAND_WAKE);
            info(sleep ? "[OperationLogU] Got Sleep" : "[OperationLogU] Got Wake");
        } else if (event.kind == YNX2SystemLogX::KIND_POWER_OFF) {
            const std::string path = markerPath();
            const int fd = path.empty() ? -1
                                        : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                info("[OperationLogU] Got power off. But can not make marker.");
                return;
            }
            ssize_t written = ::write(fd, kMarker, sizeof kMarker);
            (void)written;
            ::close(fd);
            info("[OperationLogU] Got power off");
        }
    } else if (event.eventClass == VOLUME_CLASS) {
        volumeEvent(event);
    }
}

void CYNX2SystemLogX::saveAsXML(const std::string &command) const
{
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return;
    Poco::XML::Element *record = maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_COMMAND, command, nullptr);
    if (!record)
        return;
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DATE, collected, record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DIFTIME, CZQDateUtils::getUtcDiftimeString(), record);
    // Sleep and wake are not counted: they go out with the next save.
}

void CYNX2SystemLogX::saveAsXML(const std::string &command, const MountedDevice &device) const
{
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return;
    Poco::XML::Element *record = maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_COMMAND, command, nullptr);
    if (!record)
        return;
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DATE, collected, record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DIFTIME, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_NAME, device.deviceName, record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_PATH, device.devicePath, record);
    if (command == SYSTEM_LOG_COMMAND_MOUNT) {
        maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_VID, device.vendorId, record);
        maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_VNAME, device.vendorName, record);
        maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_PID, device.productId, record);
        maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_PNAME, device.productName, record);
        maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_SERIAL, device.serialNo, record);
    }
    maker->incliment_save();
}

// --- volumes ---

void CYNX2SystemLogX::volumeEvent(const CYNX2Event &event)
{
    info("kEventClassVolume EventKind:" + std::to_string(event.kind));
    const auto *mount = static_cast<const CZQMountEntry *>(event.detail.get());
    if (!mount)
        return;
    if (event.kind == VOLUME_MOUNTED) {
        MountedDevice device = vRefNumToMountedDevice(*mount);
        info("mounted.vRefNum:" + std::to_string(device.vRefNum) + ". Mount Path:" + device.devicePath);
        recordMounted(device);
        info("Receive event:" + device.devicePath);
        saveAsXML(SYSTEM_LOG_COMMAND_MOUNT, device);
        info("[OperationLogU] Mount " + device.devicePath + ",name=" + device.deviceName + ",serial=" +
             device.serialNo + ",Vendor=" + device.vendorId + ",Product=" + device.productId +
             ",busType=" + device.busType);
        if (!isInternalBus(device.busType))
            mountTimeCheck(device);
    } else if (event.kind == VOLUME_UNMOUNTED) {
        const MountedDevice device = getMounted(mount->mountId);
        deleteMounted(device);
        saveAsXML(SYSTEM_LOG_COMMAND_UNMOUNT, device);
        info("[OperationLogU] Unmount " + device.devicePath + ", " + device.deviceName);
    }
}

MountedDevice CYNX2SystemLogX::vRefNumToMountedDevice(const CZQMountEntry &mount) const
{
    MountedDevice device;
    info("getMountedInfo");
    if (CZQMountInfoX::isNetworkFileSystem(mount.fsType))
        return device; // a network volume: nothing to identify
    const std::string bsdName = mount.major == 0 ? std::string() : blockNameOf(mount);
    if (bsdName.empty()) {
        info("    #### volParms.vMDeviceID is null");
        return device;
    }
    // The volume's name when it has no label.
    device.devicePath = lastComponent(mount.mountPoint);
    if (!getMountedInfo(bsdName.c_str(), device))
        return device;
    device.bsdName = bsdName;
    device.vRefNum = mount.mountId;
    info("devBSDname:" + bsdName + " " + std::to_string(device.vRefNum));
    return device;
}

bool CYNX2SystemLogX::getMountedInfo(const char *bsdName, MountedDevice &device) const
{
    CZQBlockDevice block;
    if (!bsdName || !CZQBlockDeviceX::describe(bsdName, block))
        return false;
    const std::string label = CZQBlockDeviceX::labelOf(bsdName);
    if (!label.empty())
        device.devicePath = label;
    device.deviceName = block.model;
    device.mediaKind = block.optical ? "IOCDMedia" : "IOMedia";
    device.busType = block.busType;
    device.isCdDvd = block.optical;
    return getTargetDeviceUSBProperty(bsdName, device);
}

bool CYNX2SystemLogX::getTargetDeviceUSBProperty(const char *bsdName, MountedDevice &device)
{
    const std::string name = bsdName ? bsdName : "";
    info("getTargetDeviceUSBProperty( inBSD(" + name + ")");
    CZQBlockDevice block;
    if (!CZQBlockDeviceX::describe(name, block) || !block.usb) {
        info(name + " is unmatch !! ");
        return false;
    }
    info("++++ Tartget Devive !! ++++++");
    if (!block.vendorId.empty()) {
        device.vendorId = block.vendorId;
        info("vendorID:" + std::to_string(std::strtol(block.vendorId.c_str() + 2, nullptr, 16)));
    }
    if (!block.productId.empty()) {
        device.productId = block.productId;
        info("idProduct:" + std::to_string(std::strtol(block.productId.c_str() + 2, nullptr, 16)));
    }
    if (!block.serial.empty()) {
        device.serialNo = block.serial;
        info("serialNo:" + block.serial);
    }
    if (!block.product.empty()) {
        device.productName = block.product;
        info("devProductRef:" + block.product);
    }
    if (!block.manufacturer.empty()) {
        device.vendorName = block.manufacturer;
        info("devVendorRef:" + block.manufacturer);
    }
    return true;
}

void CYNX2SystemLogX::recordMounted(const MountedDevice &device) { mMounted.push_back(device); }

MountedDevice CYNX2SystemLogX::getMounted(int32_t vRefNum) const
{
    for (const MountedDevice &device : mMounted)
        if (device.vRefNum == vRefNum)
            return device;
    return MountedDevice();
}

void CYNX2SystemLogX::deleteMounted(const MountedDevice &device)
{
    for (auto it = mMounted.begin(); it != mMounted.end(); ++it) {
        if (it->vRefNum == device.vRefNum) {
            mMounted.erase(it);
            return;
        }
    }
}

// --- device control ---

bool CYNX2SystemLogX::isInternalBus(const std::string &busType)
{
    return busType == "SATA" || busType == "PCI" || busType == "PCI-Express" || busType == "Virtual Interface";
}

bool CYNX2SystemLogX::necessaryDevCtrl(const MountedDevice &device)
{
    bool on = false;
    int32_t cdDvd = 0, other = 0;
    std::list<CYNX2DeviceWhiteItem> whiteList;
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        settings->getKavdelStatus(&on, nullptr, &cdDvd, &other);
        whiteList = settings->getWhiteLists();
    } catch (...) {
        return false;
    }
    return necessaryDevCtrl(device, on, cdDvd, other, whiteList, now());
}

bool CYNX2SystemLogX::necessaryDevCtrl(const MountedDevice &device, bool on, int32_t cdDvd, int32_t other,
                                       const std::list<CYNX2DeviceWhiteItem> &whiteList, int64_t current)
{
    if (!on || !(device.isCdDvd ? cdDvd == 2 : other == 2))
        return false;
    for (const CYNX2DeviceWhiteItem &item : whiteList) {
        if (item.kind == CYNX2DeviceWhiteItem::SUSPEND_UNTIL) {
            if (current < item.limitTime)
                return false;
        } else if (item.kind == CYNX2DeviceWhiteItem::BY_SERIAL) {
            const bool covers = (item.serialNumber.empty() || item.serialNumber == device.serialNo) &&
                                (item.vendorID.empty() || strcasecmp(item.vendorID.c_str(), device.vendorId.c_str()) == 0) &&
                                (item.productID.empty() || strcasecmp(item.productID.c_str(), device.productId.c_str()) == 0);
            if (!covers)
                continue;
            if ((item.startTime == 0 && item.endTime == 0) || (current >= item.startTime && current < item.endTime))
                return false;
        }
    }
    return true;
}

void CYNX2SystemLogX::mountTimeCheck(const MountedDevice &device) const
{
    if (!necessaryDevCtrl(device) || device.bsdName.empty())
        return;
    const int status = runDiskutil("eject", device.bsdName);
    info("[OperationLogU] eject " + device.bsdName + " result :" + std::to_string(status));
}

int CYNX2SystemLogX::runDiskutil(const std::string &verb, const std::string &name)
{
    const std::string tool = CZQSystemRoot::path(DISKUTIL);
    std::vector<char *> argv{const_cast<char *>(tool.c_str()), const_cast<char *>(verb.c_str()),
                             const_cast<char *>(name.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int rc = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

bool CYNX2SystemLogX::hasThisInfo(const MountedDevice &device, const std::vector<MountedDevice> &devices)
{
    for (const MountedDevice &known : devices)
        if (known.deviceName == device.deviceName && known.busType == device.busType && known.busPath == device.busPath)
            return true;
    return false;
}

std::vector<MountedDevice> CYNX2SystemLogX::extractStorageInfo()
{
    std::vector<MountedDevice> devices;
    for (const std::string &name : CZQBlockDeviceX::listNames()) {
        CZQBlockDevice block;
        if (!CZQBlockDeviceX::describe(name, block))
            continue;
        MountedDevice device;
        if (block.busType == "USB") {
            MountedDevice usb;
            if (getTargetDeviceUSBProperty(name.c_str(), usb))
                device = usb;
        }
        device.deviceName = block.model;
        device.busType = block.busType;
        device.busPath = block.wholeDiskPath;
        device.bsdName = name;
        device.mediaKind = block.optical ? "IOCDMedia" : "IOMedia";
        trace("[OperationLogU] storage " + name + " " + device.deviceName + " " + device.busPath);
        if (!hasThisInfo(device, devices))
            devices.push_back(device);
    }
    return devices;
}

void CYNX2SystemLogX::ejectStragfe()
{
    std::vector<MountedDevice> devices = extractStorageInfo();
    if (devices.empty())
        return;
    for (const MountedDevice &device : devices)
        info("[OperationLogU] strage " + device.bsdName + " media=" + device.mediaKind + " bus=" + device.busType +
             " vendor=" + device.vendorId + " product=" + device.productId + " serial=" + device.serialNo);
    for (MountedDevice &device : devices) {
        info("[OperationLogU] strage " + device.bsdName + " media=" + device.mediaKind + " bus=" + device.busType);
        if (device.mediaKind == "IODVDMedia" || device.mediaKind == "IOCDMedia")
            device.isCdDvd = true;
        else if (isInternalBus(device.busType))
            continue;
        const bool eject = necessaryDevCtrl(device);
        if (eject)
            info("Eject!");
        info("[OperationLogU] necessaryDevCtrl \"" + device.bsdName + "\" eject Flag = " + (eject ? "1" : "0"));
        if (!eject)
            continue;
        int status = runDiskutil("unmount", device.bsdName);
        info("[OperationLogU] unmount " + device.bsdName + " result :" + std::to_string(status));
        status = runDiskutil("eject", device.bsdName);
        info("[OperationLogU] eject " + device.bsdName + " result :" + std::to_string(status));
    }
}

#include "CYNX2OperationLogPluginU.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2UserLoggerRegistry.h"

namespace {
CYNX2UserLoggerRegistrar sRegistrar(CYNX2UserLoggerSlot::System, "CollectSystemOperationLog",
                                    &CYNX2OperationLogPluginU::isCollectSystemOperationLog,
                                    &CYNX2OperationLoggerAction<CYNX2SystemLogX>::accessor,
                                    &CYNX2OperationLoggerAction<CYNX2SystemLogX>::destroy);
}
