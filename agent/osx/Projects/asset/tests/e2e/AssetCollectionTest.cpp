// The daemon, the real asset collector and the stand-in manager server as
// separate programs: a daily asset time of the current minute makes the
// daemon run the collector, and its document reaches the server unchanged.
#include "../AssetTestRoot.h"
#include "../../../agent/tests/DaemonFixture.h"
#include "../../../agent/tests/e2e/DaemonProcess.h"

#include "ManagerServer.h"
#include "TestPki.h"
#include "CZQSAMDataParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace asset_test;

namespace {

constexpr uid_t kAlice = 4242;

std::vector<std::string> assetFiles(const std::string &spool)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(spool, ignored))
        if (entry.path().filename().string().rfind("assets", 0) == 0)
            names.push_back(entry.path().string());
    return names;
}

class AssetCollection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pinLocalTimeOfDay();
        if (geteuid() != 0)
            GTEST_SKIP() << "The daemon runs as root: run this end-to-end test as root (CI does).";
        // The agent's accounts (alice, uid 4242, at the console) replace the machine's.
        root.layMachine();
        daemon_fixture::installAgent(root);
        daemon_fixture::installPlugin(root, ASSET_PROGRAM);
        daemon_fixture::installPlugin(root, OPERATION_LOG_R);
        // The first settings check two seconds after the login.
        root.write(kConf + "setting.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><general_update_interval>2</general_update_interval>"
                   "<general_sending_interval>3600</general_sending_interval><device_flg>0</device_flg>"
                   "<device_cd_dvd>0</device_cd_dvd><device_other>0</device_other></ynx2>\n");
        root.write(kConf + "data.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2>"
                                        "<sendAsset>1</sendAsset><sendOprLog>1</sendOprLog></ynx2>\n");
        pki = root.mkdir("/pki");
        std::string error;
        ASSERT_TRUE(manager_server::makeTestPki(pki, error)) << error;
        fs::copy_file(pki + "/ca.pem", root.path(kConf + "manager-ca.pem"));
        records = root.mkdir("/records");
        // Adobe's product cache: a CS3-format product of sam.conf and a
        // serial with its product name.
        ASSERT_TRUE(writeAdobeCache(
            root.path("/Library/Application Support/Adobe/Adobe PCD/cache/cache.db"),
            {{"IDF", "{|}Photoshop-CS3-Mac-GM", "LineCU 3", "Adobe Photoshop CS2"},
             {"IDF", "{|}Photoshop-CS3-Mac-GM", "EPIC_SERIAL", "123456789012345678901234"},
             {"IDF", "{|}Photoshop-CS3-Mac-GM", "Adobe Photoshop CS2", "licensed"},
             {"FLMap", "Photoshop-CS5-Mac-GM", "SN", "987654321098765432109876"},
             {"FLMap", "987654321098765432109876", "PPAPP", "Adobe Photoshop CS5"}}));
    }

    void TearDown() override
    {
        stopDaemonProcess(daemonPid);
        if (serverPid > 0) {
            kill(serverPid, SIGTERM);
            int status = 0;
            if (!daemon_fixture::waitUntil([&] { return waitpid(serverPid, &status, WNOHANG) == serverPid; })) {
                kill(serverPid, SIGKILL);
                waitpid(serverPid, nullptr, 0);
            }
        }
    }

    // The settings the server hands out: a daily asset time of this minute.
    std::string settingsDocument() const
    {
        const time_t now = time(nullptr);
        struct tm local{};
        localtime_r(&now, &local);
        char hhmm[8];
        std::snprintf(hhmm, sizeof hhmm, "%02d%02d", local.tm_hour % 24, local.tm_min % 60);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"setting\"><general>"
               "<general_update_interval>3600</general_update_interval>"
               "<general_get_asset_flg>1</general_get_asset_flg><general_get_asset_type>1</general_get_asset_type>"
               "<general_sending_interval>3600</general_sending_interval>"
               "<general_sending_capacity_limit>100000</general_sending_capacity_limit>"
               "<general_get_plist><flg>1</flg><plist_file_path>" +
               root.path("/Library/Preferences/com.apple.loginwindow.plist") +
               "</plist_file_path><plist_key>lastUserName</plist_key></general_get_plist></general>"
               "<asset><asset_type>3</asset_type><asset_date>0</asset_date><asset_week>0</asset_week><asset_time>" +
               hhmm + "</asset_time></asset><device><device_flg>0</device_flg><device_cd_dvd>0</device_cd_dvd>"
                      "<device_other>0</device_other></device></ynx2>\r\n";
    }

    void startServer()
    {
        const std::string settingsFile = root.write("/server.settings", settingsDocument());
        const std::string portFile = root.path("/server.port");
        const pid_t testPid = getpid();
        serverPid = fork();
        if (serverPid == 0) {
            endWithTheTest(testPid);
            const int fd = open(root.path("/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(MANAGER_SERVER_PROGRAM, "manager_server", "--pki", pki.c_str(), "--leaf", "localhost",
                  "--port-file", portFile.c_str(), "--record-dir", records.c_str(), "--settings",
                  settingsFile.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(daemon_fixture::waitUntil([&] { return fs::exists(portFile); }));
        const std::string portText = TempSystemRoot::read(portFile);
        root.write(kConf + "environment.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><server_address>localhost"
                   "</server_address><port_number>" + portText.substr(0, portText.find('\n')) +
                       "</port_number></ynx2_system>\n");
    }

    AssetTestRoot root;
    std::string pki;
    std::string records;
    pid_t serverPid = -1;
    pid_t daemonPid = -1;
};

TEST_F(AssetCollection, TheScheduledCollectionReachesTheServerByteForByte)
{
    startServer();
    daemonPid = startDaemonProcess(root.path("/daemon.stderr"));
    daemon_fixture::logIn(root, kAlice, "alice", "/Users/alice");

    const std::string spool = root.path(kSpool);
    const std::string log = root.path("/var/log/VelmoMacAgent/agent.log");
    std::string document;
    ASSERT_TRUE(daemon_fixture::waitUntil(
        [&] {
            for (const std::string &file : assetFiles(spool)) {
                document = TempSystemRoot::read(file);
                if (!document.empty())
                    return true;
            }
            return false;
        },
        std::chrono::seconds(40)))
        << TempSystemRoot::read(log);

    auto assetBodies = [&] {
        std::vector<std::string> bodies;
        for (const auto &request : manager_server::readRecordDir(records))
            if (request.type() == "ASSET")
                bodies.push_back(request.body);
        return bodies;
    };
    ASSERT_TRUE(daemon_fixture::waitUntil([&] { return !assetBodies().empty(); }, std::chrono::seconds(40)))
        << TempSystemRoot::read(log);
    EXPECT_EQ(assetBodies().front(), document);

    const Document doc = Document::parse(document);
    std::vector<std::string> kinds;
    for (const std::string &name : doc.recordNames())
        if (kinds.empty() || kinds.back() != name)
            kinds.push_back(name);
    EXPECT_EQ(kinds, (std::vector<std::string>{"ynx2_asset_logs", "ynx2_asset_computers",
                                               "ynx2_asset_operatingsystems", "ynx2_asset_ipaddresses",
                                               "ynx2_asset_nics", "ynx2_asset_cpus", "ynx2_asset_memories",
                                               "ynx2_asset_volumes", "ynx2_asset_strages",
                                               "ynx2_asset_adobe_applications", "ynx2_asset_applications",
                                               "ynx2_asset_fonts", "ynx2_asset_plists"}));
    std::string cs3, cs5;
    ASSERT_TRUE(CZQSAMAdobeParser::decode("123456789012345678901234", cs3));
    ASSERT_TRUE(CZQSAMAdobeParser::decode("987654321098765432109876", cs5));
    const auto adobe = doc.records("ynx2_asset_adobe_applications");
    EXPECT_NE(std::find(adobe.begin(), adobe.end(),
                        Fields{{"productname", "Adobe Photoshop CS2"}, {"serialkey", cs3}, {"is_suite", "0"}}),
              adobe.end());
    const auto applications = doc.records("ynx2_asset_applications");
    EXPECT_NE(std::find(applications.begin(), applications.end(),
                        Fields{{"productname", "Adobe Photoshop CS5"}, {"serialkey", cs5}, {"name", "Adobe Photoshop CS5"}}),
              applications.end());
    EXPECT_TRUE(daemon_fixture::waitUntil([&] { return assetFiles(spool).empty(); }))
        << "the accepted document is deleted";
}

} // namespace
