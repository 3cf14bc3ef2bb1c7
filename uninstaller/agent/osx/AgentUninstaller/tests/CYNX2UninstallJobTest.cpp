#include "CYNX2Authorization.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2UninstallJob.h"
#include "ManagerServerFixture.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using uninstall::CYNX2UninstallJob;

namespace {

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

void install(const std::string &from, const std::string &to)
{
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

const char *const kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class UninstallJob : public ManagerServerFixture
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
        ::chown((mRoot + "/dev/console").c_str(), 1000, 1000);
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

} // namespace

TEST_F(UninstallJob, TellsTheServerThenSwitchesDeviceControlOffAndRemovesTheAgent)
{
    const RecordingView view = run();
    EXPECT_EQ(view.message, "Uninstall finished. Please restart the computer.");
    EXPECT_FALSE(view.resultVisible);
    EXPECT_FALSE(view.progressVisible);
    EXPECT_EQ(view.progress, 100);
    EXPECT_FALSE(view.execEnabled);
    EXPECT_TRUE(view.endEnabled);
    EXPECT_EQ(pauses, (std::vector<int>{25, 1, 1}));

    // The stored files one by one and unmerged, then the notice.
    const auto seen = mServer->requests();
    ASSERT_EQ(types(), (std::vector<std::string>{"ASSET", "LOG", "LOG", "LOG", "DELETEID"}));
    EXPECT_EQ(seen[0].body, "<asset/>");
    EXPECT_EQ(seen[1].body + seen[2].body == "<spool-log/><bob-log/>" || seen[1].body + seen[2].body == "<bob-log/><spool-log/>", true)
        << seen[1].body << seen[2].body;
    EXPECT_NE(seen[3].body.find("<command>UNINSTALL</command>"), std::string::npos) << seen[3].body;
    EXPECT_NE(seen[3].body.find("<os_name>Mac OS X 10.7.5</os_name><user_name>alice</user_name>"), std::string::npos);
    EXPECT_EQ(seen[3].uri, "/velmomacserver");
    EXPECT_EQ(seen[3].header("X-YNX2-COMPUTERID"), "C-7");
    EXPECT_EQ(seen[3].header("X-YNX2-AGENTOSNAME"), "Mac OS X 10.7.5");
    EXPECT_EQ(seen[4].header("X-YNX2-AGENTOSNAME"), "");
    EXPECT_TRUE(seen[4].body.empty());

    // launchctl: the console user's logger, then the daemon by HelperTool.
    EXPECT_EQ(TempSystemRoot::read(mRoot + "/fake/launchctl.args"),
              "unload\t" + mRoot + "/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU64.plist\n" +
                  "unload\t" + mRoot + "/Library/LaunchDaemons/com.velmo.VelmoMac.Agent64.plist\n");
    EXPECT_EQ(TempSystemRoot::read(mRoot + "/fake/sudo.args").substr(0, 9), "-u\talice\t");

    // Device control off: the record says so and the saved document is gone
    // (with the whole agent folder).
    EXPECT_NE(TempSystemRoot::read(mRoot + "/var/db/dslocal/nodes/Default/users/alice.plist").find("&lt;false/&gt;"),
              std::string::npos);
    EXPECT_EQ(TempSystemRoot::read(mRoot + "/var/db/dslocal/nodes/Default/users/alice.plist").find("MCXSettings"),
              std::string::npos);
    for (const char *gone : {"/usr/local/VelmoMacAgent", "/var/spool/VelmoMacAgent", "/var/log/VelmoMacAgent",
                             "/Library/LaunchDaemons/com.velmo.VelmoMac.Agent.plist",
                             "/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU.plist",
                             "/Library/LaunchDaemons/com.velmo.VelmoMac.Agent64.plist",
                             "/Library/LaunchAgents/com.velmo.VelmoMac.plugin.OperationLogU64.plist",
                             "/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.bom",
                             "/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.plist", "/Users/alice/.VelmoMacAgent",
                             "/Users/bob/.VelmoMacAgent"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_TRUE(exists("/Library/Receipts/VelmoMacAgent.pkg")) << "10.7 keeps its receipts under /var/db/receipts";
    EXPECT_TRUE(exists("/Users/alice"));
}

TEST_F(UninstallJob, ReceiptsFollowTheRelease)
{
    release("10.9");
    run();
    EXPECT_FALSE(exists("/Library/Receipts/VelmoMacAgent.pkg"));
    EXPECT_TRUE(exists("/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.bom"));
    struct Case {
        const char *version;
        bool dbReceipts;
    };
    const Case cases[] = {{"10.7.5", true}, {"10.6", true}, {"10.6.8", true}, {"10.9", false},
                          {"10.10.5", false}, {"10.70", false}, {"", false}};
    for (const Case &c : cases) {
        const auto paths = CYNX2UninstallJob::receiptPaths(c.version, "com.velmo");
        EXPECT_EQ(paths.size(), c.dbReceipts ? 2u : 1u) << c.version;
        EXPECT_EQ(paths.front().find("/var/db/receipts/com.velmo.VelmoMac.Agent.pkg.bom") != std::string::npos,
                  c.dbReceipts)
            << c.version;
    }
}

TEST_F(UninstallJob, ARefusedDeleteIdRemovesNothing)
{
    script("DELETEID response=NG");
    const RecordingView view = run();
    EXPECT_EQ(view.message, "Failed uninstall. Please restart the computer.");
    EXPECT_EQ(view.result, "Failed transferring agent logs for remove.");
    EXPECT_TRUE(view.endEnabled);
    EXPECT_FALSE(view.execEnabled);
    EXPECT_TRUE(nothingRemoved());
    bool flag = false;
    int cd = 0, other = 0;
    CYNX2DeviceSettings::getLatestSaved(flag, cd, other);
    EXPECT_TRUE(flag) << "device control stays on";
}

TEST_F(UninstallJob, ARefusedLogSkipsDeleteIdAndStillRemoves)
{
    // The stored files are accepted; the notice's LOG is refused.
    script("ASSET status=200");
    script("LOG status=200");
    script("LOG status=200");
    script("LOG response=NG");
    const RecordingView view = run();
    EXPECT_EQ(types(), (std::vector<std::string>{"ASSET", "LOG", "LOG", "LOG"}));
    EXPECT_EQ(view.message, "Uninstall finished. Please restart the computer.");
    EXPECT_FALSE(exists("/usr/local/VelmoMacAgent"));
}

TEST_F(UninstallJob, WhenHelperToolReportsFailedNoNoticeIsSentAndTheAgentGoes)
{
    script("ASSET response=NG");
    const RecordingView view = run();
    EXPECT_EQ(types(), (std::vector<std::string>{"ASSET"})) << "a refused asset stops the send before the logs";
    EXPECT_EQ(view.message, "Uninstall finished. Please restart the computer.");
    EXPECT_FALSE(exists("/usr/local/VelmoMacAgent"));
    EXPECT_EQ(pauses, (std::vector<int>{25}));
}

TEST_F(UninstallJob, MissingConfigurationStopsBeforeAnything)
{
    struct Case {
        const char *file;
        const char *content; // nullptr: the file is removed
        const char *message;
        bool resultHidden;
    };
    const std::string port = std::to_string(mServer->port());
    const Case cases[] = {
        {"system.conf", nullptr, "This computer have not installed agent. Please quit uninstall.", true},
        {"environment.conf", "<ynx2_system><port_number>1</port_number></ynx2_system>",
         "Failed getting server's URL. Please stop uninstall.", false},
        {"environment.conf", "<ynx2_system><server_address>localhost</server_address></ynx2_system>",
         "Failed getting server's TCP port. Please quit uninstall.", false},
        {"system.conf", "<ynx2_system><agent_id>A</agent_id></ynx2_system>",
         "Failed getting computer's ID. Please quit uninstall.", false},
        {"system.conf", "<ynx2_system><computer_id>C</computer_id></ynx2_system>",
         "Failed getting agent's ID. Please quit uninstall.", false},
        {"version.conf", "<ynx2_system/>", "Failed getting agent's version. Please quit uninstall.", false},
        {"version.conf", nullptr, "Failed getting agent's version. Please quit uninstall.", false},
    };
    const std::string conf = mRoot + "/usr/local/VelmoMacAgent/conf/";
    for (const Case &c : cases) {
        const std::string before = TempSystemRoot::read(conf + c.file);
        if (c.content)
            std::ofstream(conf + c.file) << c.content;
        else
            fs::remove(conf + c.file);
        const RecordingView view = run();
        EXPECT_EQ(view.message, c.message) << c.file;
        EXPECT_EQ(view.resultVisible, !c.resultHidden) << c.file;
        EXPECT_TRUE(view.endEnabled);
        EXPECT_FALSE(view.execEnabled);
        std::ofstream(conf + c.file) << before;
    }
    EXPECT_TRUE(types().empty());
    EXPECT_FALSE(exists("/fake/launchctl.args"));
    EXPECT_TRUE(nothingRemoved());
    // In Japanese.
    fs::remove(conf + "system.conf");
    EXPECT_EQ(run(true).message, "このコンピュータにはインストールされていません。アンインストーラを終了してください。");
}

TEST_F(UninstallJob, RefusedRightsLeaveBothButtonsEnabledAndChangeNothing)
{
    uninstall::CYNX2Authorization::setRefusalForTesting(true);
    const RecordingView view = run();
    EXPECT_TRUE(view.execEnabled);
    EXPECT_TRUE(view.endEnabled);
    EXPECT_FALSE(view.resultVisible);
    EXPECT_TRUE(types().empty());
    EXPECT_FALSE(exists("/fake/launchctl.args"));
    EXPECT_TRUE(nothingRemoved());
}

TEST_F(UninstallJob, AHelperToolOthersCouldReplaceIsNotRun)
{
    // Its folder is writable by the group: anyone in it could swap the tool.
    ::chmod(fs::path(helper).parent_path().c_str(), 0775);
    const RecordingView view = run();
    EXPECT_EQ(view.result, "AuthorizationExecuteWithPrivileges Error.");
    EXPECT_TRUE(view.endEnabled);
    EXPECT_FALSE(view.execEnabled);
    EXPECT_TRUE(types().empty());
    EXPECT_TRUE(nothingRemoved());
}

TEST_F(UninstallJob, WithoutSwVersTheNoticeFailsAndNothingIsRemoved)
{
    fs::remove(mRoot + "/usr/bin/sw_vers");
    const RecordingView view = run();
    EXPECT_EQ(view.message, "Failed uninstall. Please restart the computer.");
    EXPECT_EQ(view.result, "Failed getting OS name.");
    EXPECT_TRUE(nothingRemoved());
}
