// The whole life of device control on one machine: the daemon, as a separate
// process, takes new settings from the manager server and runs the real
// Kavdel64 over every account; then the uninstall procedure tells the server,
// switches device control off through Kavdel64 and removes the agent, or,
// with the notice refused, leaves everything as it was.
#include "DaemonFixture.h"
#include "UninstallFixture.h"
#include "e2e/DaemonProcess.h"

#include "CZQPropertyListX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using uninstall_fixture::RecordingView;

namespace {

const char *const kFlags = "dsAttrTypeStandard:MCXFlags";
const char *const kSettings = "dsAttrTypeStandard:MCXSettings";

// Settings the daemon reads: checks every `interval` seconds, the stored files
// sent only once an hour, and the given device control.
std::string settingsDocument(int interval, int flag, int cdDvd, int other)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ynx2><general_update_interval>" + std::to_string(interval) +
           "</general_update_interval><general_sending_interval>3600</general_sending_interval>"
           "<general_sending_capacity_limit>100000</general_sending_capacity_limit><device_flg>" +
           std::to_string(flag) + "</device_flg><device_cd_dvd>" + std::to_string(cdDvd) +
           "</device_cd_dvd><device_other>" + std::to_string(other) + "</device_other></ynx2>";
}

std::string flagsDocument(bool on)
{
    CZQPropertyListX flags = CZQPropertyListX::dictionary();
    flags.set("has_mcx_settings", CZQPropertyListX::boolean(on));
    return flags.toXML();
}

size_t count(const std::string &text, const std::string &what)
{
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

class DeviceControlAndUninstall : public uninstall_fixture::UninstallFixture
{
protected:
    void SetUp() override
    {
        pinLocalTimeOfDay();
        UninstallFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Beside alice and bob: the guest account and a network account,
        // both of which device control leaves alone.
        std::string passwd = TempSystemRoot::read(mRoot + "/etc/passwd");
        for (const auto &[user, uid] : {std::pair<const char *, int>{"Guest", 1002}, {"net", 1003}}) {
            fs::create_directories(mRoot + "/Users/" + user + "/.VelmoMacAgent");
            passwd += std::string(user) + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + mRoot +
                      "/Users/" + user + ":/bin/sh\n";
        }
        put("/etc/passwd", passwd);
        put(record("Guest"), "<plist version=\"1.0\"><dict><key>dsAttrTypeStandard:RealName</key>"
                             "<array><string>Guest User</string></array></dict></plist>");
        put(record("net"), "<plist version=\"1.0\"><dict><key>dsAttrTypeStandard:OriginalNFSHomeDirectory</key>"
                           "<array><string>afp://server/net</string></array></dict></plist>");
        guestBefore = TempSystemRoot::read(mRoot + record("Guest"));
        netBefore = TempSystemRoot::read(mRoot + record("net"));
        // The daemon decides from the saved document, so it starts with none.
        fs::remove(daemon_fixture::savedDeviceControlPath());
        put("/usr/local/VelmoMacAgent/conf/setting.conf", settingsDocument(2, 0, 0, 0));
        fs::create_directories(mRoot + "/tmp");
        fs::create_directories(mRoot + "/aside");
    }
    void TearDown() override
    {
        stopDaemonProcess(daemonPid);
        UninstallFixture::TearDown();
    }

    static std::string record(const std::string &user) { return "/var/db/dslocal/nodes/Default/users/" + user + ".plist"; }
    std::vector<std::string> values(const std::string &user, const std::string &attribute, bool *present = nullptr) const
    {
        std::vector<std::string> out;
        if (present)
            *present = false;
        CZQPropertyListX parsed;
        if (!CZQPropertyListX::fromXML(TempSystemRoot::read(mRoot + record(user)), parsed))
            return out;
        const CZQPropertyListX *array = parsed.find(attribute);
        if (!array)
            return out;
        if (present)
            *present = true;
        for (size_t i = 0; i < array->size(); ++i)
            out.push_back(array->at(i)->text());
        return out;
    }
    std::string log() const { return TempSystemRoot::read(mRoot + daemon_fixture::kAgentLog); }

    // The stored files stay out of the daemon's sight: it would send them
    // itself ten seconds after new settings, and they are the uninstaller's.
    void setStoredFilesAside(bool aside)
    {
        for (const char *file : {"/var/spool/VelmoMacAgent/assets260302093005000.log",
                                 "/var/spool/VelmoMacAgent/operation260302093100000.log",
                                 "/Users/bob/.VelmoMacAgent/operation260302093200000.log"}) {
            const std::string parked = mRoot + "/aside/" + fs::path(file).filename().string();
            fs::rename(aside ? mRoot + file : parked, aside ? parked : mRoot + file);
        }
    }

    // The daemon takes device control on from the server and runs Kavdel64;
    // a second settings document with the same device values runs nothing.
    // The daemon is stopped again before the uninstall.
    void turnDeviceControlOnThroughTheDaemon()
    {
        setStoredFilesAside(true);
        script("SETTINGINFO status=200");
        script("SETTINGDATA body=" + settingsDocument(2, 1, 1, 0));
        script("SETTINGINFO status=200");
        script("SETTINGDATA body=" + settingsDocument(3600, 1, 1, 0));
        fs::remove(mRoot + "/dev/console");
        daemonPid = startDaemonProcess(mRoot + "/daemon.stderr");
        // alice logs in: her hand-off file, then the console.
        put("/tmp/.VelmoMacLoginUser.xml", "name:alice\ndir:" + mRoot + "/Users/alice" + std::string(1, '\0'));
        ASSERT_EQ(::chown((mRoot + "/tmp/.VelmoMacLoginUser.xml").c_str(), 1000, 1000), 0);
        put("/dev/console", "");
        ASSERT_EQ(::chown((mRoot + "/dev/console").c_str(), 1000, 1000), 0);

        const std::string on = flagsDocument(true);
        const std::string savedPath = daemon_fixture::savedDeviceControlPath();
        ASSERT_TRUE(daemon_fixture::waitUntil(
            [&] {
                // Kavdel64 runs on its own: wait for its whole end state.
                if (!fs::exists(savedPath))
                    return false;
                const std::vector<std::string> saved{TempSystemRoot::read(savedPath)};
                for (const char *user : {"alice", "bob"})
                    if (values(user, kFlags) != std::vector<std::string>{on} || values(user, kSettings) != saved)
                        return false;
                return true;
            },
            std::chrono::seconds(20)))
            << log() << TempSystemRoot::read(mRoot + "/daemon.stderr");
        EXPECT_TRUE(count(log(), "\tLaunch Kavdel64 device_flg 1 device_cd_dvd 1 device_other 0") == 1) << log();
        EXPECT_EQ(daemon_fixture::savedDeviceControl(), (daemon_fixture::SavedDeviceControl{true, 1, 0}));
        const std::string saved = TempSystemRoot::read(savedPath);
        EXPECT_NE(saved.find("<string>read-only</string>"), std::string::npos) << saved;
        for (const char *user : {"alice", "bob"})
            EXPECT_EQ(values(user, kSettings), std::vector<std::string>{saved}) << user;
        EXPECT_EQ(TempSystemRoot::read(mRoot + record("Guest")), guestBefore);
        EXPECT_EQ(TempSystemRoot::read(mRoot + record("net")), netBefore);

        // The second document: taken, and no second run of Kavdel64.
        ASSERT_TRUE(daemon_fixture::waitUntil([&] { return count(log(), "[Agent] Got new settings.") >= 2; },
                                              std::chrono::seconds(20)))
            << log();
        EXPECT_EQ(count(log(), "\tLaunch Kavdel64"), 1u) << log();
        stopDaemonProcess(daemonPid);
        EXPECT_EQ(types(), (std::vector<std::string>{"SETTINGINFO", "SETTINGDATA", "SETTINGINFO", "SETTINGDATA"}));
        daemonRequests = mServer->requests().size();
        setStoredFilesAside(false);
    }

    std::vector<manager_server::RecordedRequest> uninstallRequests() const
    {
        const auto all = mServer->requests();
        return std::vector<manager_server::RecordedRequest>(all.begin() + static_cast<long>(daemonRequests), all.end());
    }

    pid_t daemonPid = -1;
    size_t daemonRequests = 0;
    std::string guestBefore, netBefore;
};

TEST_F(DeviceControlAndUninstall, TheDaemonTurnsItOnAndTheUninstallTurnsItOffAndRemovesTheAgent)
{
    turnDeviceControlOnThroughTheDaemon();
    if (HasFatalFailure())
        return;

    const RecordingView view = run();
    EXPECT_EQ(view.message, "Uninstall finished. Please restart the computer.");

    // The stored files one by one, unmerged, then the notice and DELETEID.
    const auto seen = uninstallRequests();
    std::vector<std::string> sent;
    for (const auto &request : seen)
        sent.push_back(request.type());
    ASSERT_EQ(sent, (std::vector<std::string>{"ASSET", "LOG", "LOG", "LOG", "DELETEID"}));
    EXPECT_EQ(seen[0].body, "<asset/>");
    std::vector<std::string> logs = {seen[1].body, seen[2].body};
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (std::vector<std::string>{"<bob-log/>", "<spool-log/>"}));
    EXPECT_NE(seen[3].body.find("<command>UNINSTALL</command>"), std::string::npos) << seen[3].body;
    EXPECT_TRUE(seen[4].body.empty());

    // Kavdel64 0 0 0: flags off, settings gone, the saved document deleted.
    for (const char *user : {"alice", "bob"}) {
        EXPECT_EQ(values(user, kFlags), std::vector<std::string>{flagsDocument(false)}) << user;
        bool present = true;
        values(user, kSettings, &present);
        EXPECT_FALSE(present) << user;
    }
    EXPECT_EQ(TempSystemRoot::read(mRoot + record("Guest")), guestBefore);
    EXPECT_EQ(TempSystemRoot::read(mRoot + record("net")), netBefore);
    EXPECT_FALSE(fs::exists(daemon_fixture::savedDeviceControlPath()));

    for (const char *gone : {"/usr/local/VelmoMacAgent", "/var/spool/VelmoMacAgent", "/var/log/VelmoMacAgent",
                             "/Library/LaunchDaemons/com.velmo.VelmoMac.Agent64.plist",
                             "/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU64.plist"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const char *user : {"alice", "bob", "Guest", "net"}) {
        EXPECT_FALSE(exists("/Users/" + std::string(user) + "/.VelmoMacAgent")) << user;
        EXPECT_TRUE(exists("/Users/" + std::string(user))) << user;
    }
}

TEST_F(DeviceControlAndUninstall, ARefusedDeleteIdLeavesDeviceControlAndTheAgentInPlace)
{
    turnDeviceControlOnThroughTheDaemon();
    if (HasFatalFailure())
        return;
    const std::string savedBefore = TempSystemRoot::read(daemon_fixture::savedDeviceControlPath());

    script("DELETEID response=NG");
    const RecordingView view = run();
    EXPECT_EQ(view.message, "Failed uninstall. Please restart the computer.");
    EXPECT_EQ(uninstallRequests().back().type(), "DELETEID");

    EXPECT_TRUE(nothingRemoved());
    for (const char *user : {"Guest", "net", "bob"})
        EXPECT_TRUE(exists("/Users/" + std::string(user) + "/.VelmoMacAgent")) << user;
    EXPECT_EQ(TempSystemRoot::read(daemon_fixture::savedDeviceControlPath()), savedBefore);
    for (const char *user : {"alice", "bob"}) {
        EXPECT_EQ(values(user, kFlags), std::vector<std::string>{flagsDocument(true)}) << user;
        EXPECT_EQ(values(user, kSettings), std::vector<std::string>{savedBefore}) << user;
    }
    EXPECT_EQ(count(TempSystemRoot::read(mRoot + daemon_fixture::kAgentLog), "Launch Kavdel64"), 1u);
}

} // namespace
