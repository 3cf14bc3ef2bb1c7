#pragma once
// An installed agent under a fresh system root: the conf files, the spool and
// log folders and the plug-in programs (fakes, and the real device-control
// tool) in the plug-in directory.
#include "CYNX2DeviceSettings.h"
#include "TempSystemRoot.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>

namespace daemon_fixture {

inline const char *kPluginDir = "/usr/local/VelmoMacAgent/bin64/plugin/";
inline const char *kConfDir = "/usr/local/VelmoMacAgent/conf/";
inline const char *kAgentLog = "/var/log/VelmoMacAgent/agent.log";
// The console user of the installed /etc/passwd.
inline constexpr uid_t kAlice = 4242;

inline void installPlugin(const TempSystemRoot &root, const std::string &built)
{
    const std::filesystem::path from(built);
    const std::string to = root.mkdir(kPluginDir) + from.filename().string();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
}

inline void installAgent(const TempSystemRoot &root)
{
    const std::string conf = kConfDir;
    root.write(conf + "environment.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><server_address>manager.example</server_address>"
               "<port_number>8443</port_number></ynx2_system>\n");
    root.write(conf + "system.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><computer_id>C-1</computer_id>"
               "<agent_id>A-1</agent_id></ynx2_system>\n");
    root.write(conf + "version.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><agent_version>9.3.20</agent_version>"
               "</ynx2_system>\n");
    root.write(conf + "setting.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><general_update_interval>3600</general_update_interval>"
               "<general_sending_interval>3600</general_sending_interval><general_get_asset_flg>1</general_get_asset_flg>"
               "<device_flg>0</device_flg><device_cd_dvd>0</device_cd_dvd><device_other>0</device_other></ynx2>\n");
    root.write(conf + "data.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><sendAsset>1</sendAsset></ynx2>\n");
    // Homes lie under the test root, so the daemon never looks into a real one.
    root.write("/etc/passwd", "root:x:0:0:root:/var/root:/bin/sh\nalice:x:4242:4242:Alice:" + root.path("/Users/alice") +
                                  ":/bin/sh\n");
    root.mkdir("/var/log");
    root.mkdir("/var/log/VelmoMacAgent");
    root.mkdir("/var/spool/VelmoMacAgent");
    root.mkdir("/tmp");
    root.mkdir("/dev");
    root.mkdir("/Users/alice");
}

// Makes `name` (uid) the console user with the login hand-off file of her
// session; `home` is the account's home as the system knows it, under the root.
inline void logIn(const TempSystemRoot &root, uid_t uid, const std::string &name, const std::string &home)
{
    // The file appears whole and already hers, as the login side writes it:
    // a daemon that looks between a write and a chown would find a root-owned
    // file that names her and clear it.
    const std::string handOff = root.path("/tmp/.VelmoMacLoginUser.xml");
    const std::string staged = root.write("/tmp/.VelmoMacLoginUser.xml.staged",
                                          "name:" + name + "\ndir:" + root.path(home) + std::string(1, '\0'));
    if (chown(staged.c_str(), uid, uid) != 0)
        throw std::runtime_error("cannot chown the hand-off file " + staged + ": " + std::strerror(errno));
    if (rename(staged.c_str(), handOff.c_str()) != 0)
        throw std::runtime_error("cannot put the hand-off file in place " + handOff + ": " + std::strerror(errno));
    const std::string console = root.write("/dev/console", "");
    if (chown(console.c_str(), uid, uid) != 0)
        throw std::runtime_error("cannot chown the console " + console + ": " + std::strerror(errno));
}

inline void logOut(const TempSystemRoot &root)
{
    std::filesystem::remove(root.path("/dev/console"));
}

// Polls `condition` until it holds or `timeout` passes. The default is generous:
// a loaded or sanitized machine can take many seconds for one download and
// check, and a passing test never waits for the full time.
inline bool waitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

inline bool fileHas(const std::string &path, const std::string &text, size_t count = 1)
{
    const std::string content = TempSystemRoot::read(path);
    size_t found = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
        ++found;
    return found >= count;
}

// The device-control state the tool last saved: flag, cd/dvd, other devices.
struct SavedDeviceControl
{
    bool flag = false;
    int cdDvd = 0;
    int other = 0;
    bool operator==(const SavedDeviceControl &) const = default;
};
inline SavedDeviceControl savedDeviceControl()
{
    SavedDeviceControl saved;
    CYNX2DeviceSettings::getLatestSaved(saved.flag, saved.cdDvd, saved.other);
    return saved;
}
inline std::string savedDeviceControlPath()
{
    std::string path;
    CYNX2DeviceSettings::getSettingsPath(path);
    return path;
}

} // namespace daemon_fixture
