#pragma once
// The user-side system logger: sleep and wake records, the power-off marker
// for the root-side logger, a record for every volume mount and unmount with
// the device behind it, and the eject of removable media that device control
// forbids (at mount, and in the loop's sweep).
//
// Threads: the logger is built on the supervision loop's thread, runs (doing
// nothing) on its own thread, and receives its events on the main thread;
// the mounted-device list belongs to the main thread. The device-control
// operations keep no state of the logger and also run on the loop thread.
#include "CYNX2AbstractSystemLogX.h"
#include "CZQClock.h"
#include "MountedDevice.h"

#include "CYNX2DeviceWhiteItem.h"

#include <list>
#include <string>
#include <vector>

struct CZQMountEntry;

class CYNX2SystemLogX : public CYNX2AbstractSystemLogX
{
public:
    static constexpr uint32_t VOLUME_CLASS = fourCharCode("vol ");
    static constexpr uint32_t VOLUME_MOUNTED = 1;
    static constexpr uint32_t VOLUME_UNMOUNTED = 2;

    static constexpr const char *SYSTEM_LOG = "ynx2_operation_systems";
    static constexpr const char *SYSTEM_LOG_COMMAND = "command";
    static constexpr const char *SYSTEM_LOG_COMMAND_MOUNT = "MOUNT_DEV";
    static constexpr const char *SYSTEM_LOG_COMMAND_UNMOUNT = "UNMOUNT_DEV";
    static constexpr const char *SYSTEM_LOG_COMMAND_POWER_OFF = "POWER_OFF";
    static constexpr const char *SYSTEM_LOG_COMMAND_SLEEP = "SLEEP";
    static constexpr const char *SYSTEM_LOG_COMMAND_WAKE = "WAKE";
    static constexpr const char *SYSTEM_LOG_DATE = "collected";
    static constexpr const char *SYSTEM_LOG_DIFTIME = "utc_diftime";
    static constexpr const char *SYSTEM_LOG_DEVICE_NAME = "device_name";
    static constexpr const char *SYSTEM_LOG_DEVICE_PATH = "device_path";
    static constexpr const char *SYSTEM_LOG_DEVICE_VID = "vendorid";
    static constexpr const char *SYSTEM_LOG_DEVICE_VNAME = "vendorname";
    static constexpr const char *SYSTEM_LOG_DEVICE_PID = "productid";
    static constexpr const char *SYSTEM_LOG_DEVICE_PNAME = "productname";
    static constexpr const char *SYSTEM_LOG_DEVICE_SERIAL = "serialno";
    static constexpr const char *POWER_OFF_MARKER = "power.off";
    static constexpr const char *DISKUTIL = "/usr/sbin/diskutil";

    static CZQRunner *newLogger();
    explicit CYNX2SystemLogX(CYNX2EventLoop &loop = CYNX2EventLoop::main());
    ~CYNX2SystemLogX() override;

    void gotEvent(const CYNX2Event &event) override;
    void saveAsXML(const std::string &command) const;
    void saveAsXML(const std::string &command, const MountedDevice &device) const;

    // --- volumes ---
    MountedDevice vRefNumToMountedDevice(const CZQMountEntry &mount) const;
    bool getMountedInfo(const char *bsdName, MountedDevice &device) const;
    static bool getTargetDeviceUSBProperty(const char *bsdName, MountedDevice &device);
    void recordMounted(const MountedDevice &device);
    MountedDevice getMounted(int32_t vRefNum) const;
    void deleteMounted(const MountedDevice &device);
    const std::vector<MountedDevice> &mountedDevices() const { return mMounted; }

    // --- device control ---
    // Static: the loop sweeps without a running logger.
    static bool necessaryDevCtrl(const MountedDevice &device);
    // The decision itself, on given settings and time.
    static bool necessaryDevCtrl(const MountedDevice &device, bool on, int32_t cdDvd, int32_t other,
                                 const std::list<CYNX2DeviceWhiteItem> &whiteList, int64_t now);
    static void ejectStragfe();
    static std::vector<MountedDevice> extractStorageInfo();
    static bool hasThisInfo(const MountedDevice &device, const std::vector<MountedDevice> &devices);
    static bool isInternalBus(const std::string &busType);
    // Runs <root>/usr/sbin/diskutil <verb> <name> and waits: the wait status,
    // or -1 when it cannot be started.
    static int runDiskutil(const std::string &verb, const std::string &name);

    // The power-off marker's path; empty without a home.
    static std::string markerPath();
    // The clock of the device-control decision (tests); null: the wall clock.
    static void setClock(const CZQClock *clock);

private:
    void volumeEvent(const CYNX2Event &event);
    void mountTimeCheck(const MountedDevice &device) const;

    std::vector<MountedDevice> mMounted;
};
