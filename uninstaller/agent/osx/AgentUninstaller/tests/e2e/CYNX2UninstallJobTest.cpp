#include "UninstallFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using uninstall::CYNX2UninstallJob;
using uninstall_fixture::RecordingView;

namespace {

class UninstallJob : public uninstall_fixture::UninstallFixture
{
};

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

} // namespace
