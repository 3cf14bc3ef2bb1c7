#pragma once
// Static facts about the Mac and its user that every agent document and
// request carries: console user, computer and host names, OS name and
// version, the current IPv4 address, process lookup and release tests.
//
// Every operation is synchronous and thread-safe, and gives an empty (or
// false) result instead of failing. Child tools (sw_vers, system_profiler)
// run from their fixed paths under the system root with an argument vector,
// never through a shell; one that runs past the tool time-out is killed,
// reaped and logged ("[SystemProperty]"), and counts as a tool that cannot
// be run.
#include "CZQPropertyListX.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <sys/types.h>

class CZQSystemPropertyX
{
public:
    static constexpr const char *HARDWARE_PROFILE = "SPHardwareDataType";
    static constexpr const char *SOFTWARE_PROFILE = "SPSoftwareDataType";
    static constexpr const char *NETWORK_PROFILE = "SPNetworkDataType";
    static constexpr const char *MEMORY_PROFILE = "SPMemoryDataType";

    static constexpr const char *SW_VERS_TOOL = "/usr/bin/sw_vers";
    static constexpr const char *SYSTEM_PROFILER_TOOL = "/usr/sbin/system_profiler";
    static constexpr const char *CONSOLE_DEVICE = "/dev/console";
    static constexpr const char *X_DISPLAY_SOCKETS = "/tmp/.X11-unix";
    static constexpr const char *SYSTEM_VERSION_FILE = "/System/Library/CoreServices/SystemVersion.plist";
    static constexpr const char *OS_RELEASE_FILE = "/etc/os-release";
    static constexpr size_t MAX_PROFILE_BYTES = 512000;
    // system_profiler takes seconds on a busy Mac; a minute is far beyond it.
    static constexpr int TOOL_TIMEOUT_MS = 60000;
    // The version value used when the running system's version is unreadable.
    static constexpr uint32_t UNKNOWN_SYSTEM_VERSION = 0xA0009;

    // One entry of the kernel's process table.
    struct KernelProcess
    {
        pid_t pid = 0;
        pid_t ppid = 0;
        uid_t uid = 0;
        std::string command;     // the short command name the kernel records
        std::string programName; // the file name of the program it runs
        std::string executable;  // the path of that program; empty when unreadable
        // When it started, in clock ticks after boot (/proc/<pid>/stat field
        // 22): with the pid it names one process, even after the pid is reused.
        uint64_t startTime = 0;
    };

    // The console user; empty when nobody is logged in, the user has no
    // account, or the login window holds the console ("loginwindow").
    // Under a system root it is the owner of <root>/dev/console alone (the
    // tests' fixture). Otherwise it is the user of seat0's active session
    // (a greeter session is nobody), or, with no answer from the seat, the
    // first non-root owner of an X display socket (/tmp/.X11-unix/X<n>,
    // lowest n first).
    static std::string getLoginUserName();

    // What seat0's active session says.
    struct SeatSession
    {
        enum State { NO_ANSWER, GREETER, USER };
        State state = NO_ANSWER; // NO_ANSWER: no session manager or no active session
        uid_t uid = 0;
    };
    // The machine's answer (sd-login).
    static SeatSession activeSeatSession();
    // The choice getLoginUserName makes without a system root, given the
    // seat's answer and the folder of X display sockets.
    static std::string consoleUserFrom(const SeatSession &seat, const std::string &displaySocketDir);
    static std::string getComputerName();
    static std::string getLocalHostName();
    // "<productName> <productVersion>" from sw_vers when it runs and gives both;
    // otherwise "<NAME> <VERSION_ID>" of the machine's os-release ("Debian
    // GNU/Linux 12", the name alone without a version); with neither, empty.
    static std::string getOSName();
    // How long a tool may run (TOOL_TIMEOUT_MS unless changed; tests shorten it).
    static void setToolTimeout(int milliseconds);
    // The IPv4 address of the first service in the service order whose
    // interface has one, as system_profiler reports it; empty when none. With
    // no service order or no network report, the address of the default
    // route's interface, else of the first interface that is up
    // (CZQNetworkInterfacesX), else empty.
    static std::string getCurrentIP();

    // Device names (en0, en1, ...) of the network services in service order.
    static bool getNetworkServicePriority(std::list<std::string> &devices);
    // The XML output of "system_profiler <type> -xml", at most MAX_PROFILE_BYTES.
    // Without a system root, or under one that holds no such tool, the
    // report is the one CZQMachineProfileX builds from the machine's files.
    static bool readSystemProfile(const std::string &type, std::string &output);
    // The "_items" array of the report's first element, with its count (> 0).
    static bool getSystemProfileBasics(const std::string &xml, CZQPropertyListX &items, int &count);
    // The first IPv4 address of `device` among the report's items.
    static bool findIPAddress(const std::string &device, const CZQPropertyListX &items, int count, std::string &address);

    // Finds a process by program file name (this process's name when empty).
    // ppid -1: the first match; its id goes to pid and its parent's to ppid.
    // Otherwise only a match whose parent is ppid is taken; pid is set.
    static bool getPID(const std::string &name, pid_t &pid, pid_t &ppid);
    static std::string getCurrentProcessName();
    // Every process of the kernel's table, by ascending id; never capped.
    static bool getBSDProcessList(std::vector<KernelProcess> &processes);
    // Only the processes of `owner` (the owner of /proc/<pid>), told before
    // anything else of a process is read: an unprivileged caller's scan
    // costs one stat per process of other users.
    static bool getBSDProcessList(std::vector<KernelProcess> &processes, uid_t owner);
    static std::string getProcessName(pid_t pid);

    // major * 65536 + minor of the running system, UNKNOWN_SYSTEM_VERSION
    // when unreadable.
    static uint32_t getSystemVersionValue();
    static bool is104orLater();
    static bool is105orLater();
    static bool is106orLater();
    static bool is107orLater();
    static bool is108orLater();
    static bool is109orLater();
    static bool is1010orLater();
    static bool is1011orLater();
    static bool is1012orLater();
    static bool is1013orLater();
    static bool is1014orLater();
    static bool is1015orLater();
    static bool getIsX64();
};
