#pragma once
// An installed agent under a fresh system root, with its stand-ins: the
// manager server in-process, the fake launchctl, sudo and sw_vers, the real
// Kavdel64 and HelperTool, two users (alice at the console) with stored
// files and device control on. Runs as root only.
#include "CYNX2Authorization.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2UninstallJob.h"
#include "ManagerServerFixture.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace uninstall_fixture {

namespace fs = std::filesystem;
using uninstall::CYNX2UninstallJob;


// The window as the worker leaves it.
struct RecordingView : uninstall::UninstallView
{
    int progress = 0;
    bool progressVisible = true, resultVisible = false, execEnabled = false, endEnabled = false;
    std::string result, message;
    void addProgress(int delta) override { progress += delta; }
    void setProgress(int value) override { progress = value; }
    void setProgressVisible(bool visible) override { progressVisible = visible; }
    void setResult(const std::string &text) override { result = text; }
    void setResultVisible(bool visible) override { resultVisible = visible; }
    void setMessage(const std::string &text) override { message = text; }
    void setExecEnabled(bool enabled) override { execEnabled = enabled; }
    void setEndEnabled(bool enabled) override { endEnabled = enabled; }
};

inline void install(const std::string &from, const std::string &to)
{
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

const char *const kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class UninstallFixture : public ManagerServerFixture
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the uninstall runs with administrator rights: run as root (CI does)";
        ManagerServerFixture::SetUp();
        // The console user's own commands must reach the fake tools.
        ::chmod(mRoot.c_str(), 0755);
        startServer();
        put("/usr/local/VelmoMacAgent/conf/environment.conf",
            std::string(kXml) + "<ynx2_system><server_address>localhost</server_address><port_number>" +
                std::to_string(mServer->port()) + "</port_number></ynx2_system>\n");
        put("/usr/local/VelmoMacAgent/conf/system.conf",
            std::string(kXml) + "<ynx2_system><computer_id>C-7</computer_id><agent_id>A-7</agent_id></ynx2_system>\n");
        put("/usr/local/VelmoMacAgent/conf/version.conf",
            std::string(kXml) + "<ynx2_system><agent_version>9.3.20</agent_version></ynx2_system>\n");
        put("/usr/local/VelmoMacAgent/conf/setting.conf", std::string(kXml) + "<ynx2></ynx2>\n");
        put("/usr/local/VelmoMacAgent/conf/data.conf",
            std::string(kXml) + "<ynx2><sendAsset>1</sendAsset><sendOprLog>1</sendOprLog></ynx2>\n");
        fs::copy_file(mPki + "/ca.pem", mRoot + "/usr/local/VelmoMacAgent/conf/manager-ca.pem");
        install(KAVDEL_PROGRAM, mRoot + "/usr/local/VelmoMacAgent/bin64/plugin/Kavdel64");
        install(FAKE_LAUNCHCTL, mRoot + "/bin/launchctl");
        install(FAKE_SUDO, mRoot + "/usr/bin/sudo");
        install(FAKE_SW_VERS, mRoot + "/usr/bin/sw_vers");
        install(fs::exists("/bin/rm") ? "/bin/rm" : "/usr/bin/rm", mRoot + "/bin/rm");
        helper = mRoot + "/Applications/VelmoMacAgentUninstaller.app/Contents/Resources/HelperTool";
        install(HELPER_TOOL, helper);
        fs::create_directories(mRoot + "/fake");
        ::chmod((mRoot + "/fake").c_str(), 01777); // the fakes record what the console user ran too
        for (const char *plist : {"/Library/LaunchDaemons/com.velmo.VelmoMac.Agent.plist",
                                  "/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU.plist",
                                  "/Library/LaunchDaemons/com.velmo.VelmoMac.Agent64.plist",
                                  "/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU64.plist"})
            put(plist, "<plist/>");
        put("/var/log/VelmoMacAgent/agent.log", "log\n");
        put("/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.bom", "bom");
        put("/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.plist", "plist");
        put("/Library/Receipts/VelmoMacAgent.pkg/Contents/Info.plist", "pkg");
        release("10.7.5");

        // alice at the console with device control on; bob with a stored log.
        std::string passwd = "root:x:0:0:root:/var/root:/bin/sh\n";
        for (const char *user : {"alice", "bob"}) {
            const int uid = user[0] == 'a' ? 1000 : 1001;
            fs::create_directories(mRoot + "/Users/" + user + "/.VelmoMacAgent");
            passwd += std::string(user) + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + mRoot +
                      "/Users/" + user + ":/bin/sh\n";
        }
        put("/etc/passwd", passwd);
        put("/dev/console", "");
        ASSERT_EQ(::chown((mRoot + "/dev/console").c_str(), 1000, 1000), 0);
        put("/var/db/dslocal/nodes/Default/users/alice.plist",
            "<plist version=\"1.0\"><dict><key>dsAttrTypeStandard:MCXFlags</key><array><string>on</string></array>"
            "<key>dsAttrTypeStandard:MCXSettings</key><array><string>s</string></array></dict></plist>");
        CYNX2DeviceSettings::saveSettings(true, 1, 0);
        put("/var/spool/VelmoMacAgent/assets260302093005000.log", "<asset/>");
        put("/var/spool/VelmoMacAgent/operation260302093100000.log", "<spool-log/>");
        put("/Users/bob/.VelmoMacAgent/operation260302093200000.log", "<bob-log/>");
    }
    void TearDown() override
    {
        uninstall::CYNX2Authorization::setRefusalForTesting(false);
        ManagerServerFixture::TearDown();
    }

    void put(const std::string &absolute, const std::string &content)
    {
        fs::create_directories(fs::path(mRoot + absolute).parent_path());
        std::ofstream(mRoot + absolute, std::ios::binary) << content;
    }
    void release(const std::string &version)
    {
        put("/System/Library/CoreServices/SystemVersion.plist",
            "<plist version=\"1.0\"><dict><key>ProductName</key><string>Mac OS X</string>"
            "<key>ProductVersion</key><string>" + version + "</string></dict></plist>");
    }
    bool exists(const std::string &absolute) const { return fs::exists(mRoot + absolute); }

    RecordingView run(bool japanese = false)
    {
        RecordingView view;
        uninstall::UninstallSetup setup;
        setup.helperTool = helper;
        setup.launchdPrefix = CYNX2DeviceSettings::LAUNCHD_PREFIX;
        setup.pause = [this](int seconds) {
            std::lock_guard<std::mutex> lock(pausesMutex);
            pauses.push_back(seconds);
        };
        setup.japanese = japanese;
        CYNX2UninstallJob(view, setup).run();
        return view;
    }
    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const auto &request : mServer->requests())
            out.push_back(request.type());
        return out;
    }
    bool nothingRemoved() const
    {
        return exists("/usr/local/VelmoMacAgent/conf/system.conf") && exists("/var/spool/VelmoMacAgent") &&
               exists("/var/log/VelmoMacAgent") && exists("/Library/LaunchDaemons/com.velmo.VelmoMac.Agent64.plist") &&
               exists("/Users/alice/.VelmoMacAgent") && exists("/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.bom");
    }

    std::string helper;
    std::mutex pausesMutex;
    std::vector<int> pauses;
};


} // namespace uninstall_fixture
