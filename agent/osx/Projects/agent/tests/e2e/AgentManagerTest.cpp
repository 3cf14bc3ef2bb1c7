// The daemon and the stand-in manager server as separate programs: a login
// leads to the settings exchange and, ten seconds after the settings restart
// the actions, to the stored files being posted.
#include "../DaemonFixture.h"
#include "DaemonProcess.h"

#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace daemon_fixture;
namespace fs = std::filesystem;

namespace {

const fs::path kGolden = fs::path(DAEMON_GOLDEN_DIR);
constexpr uid_t kAlice = 4242;

std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(dir, ignored))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

class AgentAndManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pinLocalTimeOfDay();
        if (geteuid() != 0)
            GTEST_SKIP() << "The daemon runs as root: run this end-to-end test as root (CI does).";
        installAgent(root);
        // No root-side logger: its own records of the login would join the
        // golden pair's merge.
        installPlugin(root, ASSET_COLLECTOR);
        installPlugin(root, KAVDEL_PROGRAM);
        pki = root.mkdir("/pki");
        std::string error;
        ASSERT_TRUE(manager_server::makeTestPki(pki, error)) << error;
        fs::copy_file(pki + "/ca.pem", root.path(std::string(kConfDir) + "manager-ca.pem"));
        records = root.mkdir("/records");
        // The first settings check two seconds after the login.
        root.write(std::string(kConfDir) + "setting.conf", kFirstSettings);
        root.write(std::string(kConfDir) + "data.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2>"
                                                      "<sendAsset>1</sendAsset><sendOprLog>1</sendOprLog></ynx2>\n");
    }

    void TearDown() override
    {
        stopDaemonProcess(daemonPid);
        if (serverPid > 0) {
            kill(serverPid, SIGTERM);
            int status = 0;
            if (!waitUntil([&] { return waitpid(serverPid, &status, WNOHANG) == serverPid; })) {
                kill(serverPid, SIGKILL);
                waitpid(serverPid, nullptr, 0);
            }
        }
    }

    void startServer(const std::string &leaf, const std::vector<std::string> &script = {})
    {
        const std::string scriptFile = root.path("/server.script");
        std::ofstream out(scriptFile);
        for (const std::string &line : script)
            out << line << "\n";
        out.close();
        const std::string portFile = root.path("/server.port");
        const pid_t testPid = getpid();
        serverPid = fork();
        if (serverPid == 0) {
            endWithTheTest(testPid);
            const int fd = open(root.path("/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(MANAGER_SERVER_PROGRAM, "manager_server", "--pki", pki.c_str(), "--leaf", leaf.c_str(),
                  "--port-file", portFile.c_str(), "--record-dir", records.c_str(), "--script", scriptFile.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile); })) << slurp(root.path("/server.out"));
        const std::string port = slurp(portFile).substr(0, slurp(portFile).find('\n'));
        root.write(std::string(kConfDir) + "environment.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><server_address>localhost"
                   "</server_address><port_number>" + port + "</port_number></ynx2_system>\n");
    }

    void startDaemon() { daemonPid = startDaemonProcess(root.path("/daemon.stderr")); }

    std::vector<manager_server::RecordedRequest> requests() const { return manager_server::readRecordDir(records); }
    std::vector<std::string> types() const
    {
        std::vector<std::string> result;
        for (const auto &request : requests())
            result.push_back(request.type());
        return result;
    }
    std::string log() const { return root.path(kAgentLog); }

    static constexpr const char *kFirstSettings =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><general_update_interval>2</general_update_interval>"
        "<general_sending_interval>3600</general_sending_interval>"
        "<general_sending_capacity_limit>100000</general_sending_capacity_limit>"
        "<device_flg>0</device_flg><device_cd_dvd>0</device_cd_dvd><device_other>0</device_other></ynx2>\n";

    TempSystemRoot root;
    std::string pki;
    std::string records;
    pid_t serverPid = -1;
    pid_t daemonPid = -1;
};

TEST_F(AgentAndManager, SendsStoredFilesAndAppliesNewSettings)
{
    const std::string spool = root.path("/var/spool/VelmoMacAgent/");
    const std::string asset = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.4\" type=\"asset\">\r\n"
                              "\t<ynx2_asset_computer>\r\n\t\t<name>alices-mac</name>\r\n\t</ynx2_asset_computer>\r\n"
                              "</ynx2>\r\n";
    root.write("/var/spool/VelmoMacAgent/assets260302093005000.log", asset);
    root.write("/var/spool/VelmoMacAgent/assets260302093006001.log", asset);
    // The golden pair: one left by the root-side logger, both merged in order.
    fs::copy_file(kGolden / "operation260302093005000.log", spool + "operation260302093005000.log");
    fs::copy_file(kGolden / "operation260302093105001.log", spool + "operation260302093105001.log");

    startServer("localhost", {"ASSET response=NG"});
    startDaemon();
    logIn(root, kAlice, "alice", "/Users/alice");

    ASSERT_TRUE(waitUntil([&] { return types().size() >= 5; }, std::chrono::seconds(40)))
        << TempSystemRoot::read(log());
    const auto seen = requests();
    const std::vector<std::string> expected = {"SETTINGINFO", "SETTINGDATA", "ASSET", "ASSET", "LOG"};
    ASSERT_EQ(types(), expected) << TempSystemRoot::read(log());

    // The new settings restarted the send action: its first pass 10 s later.
    EXPECT_GE(seen[2].timeMs - seen[1].timeMs, 9500);
    EXPECT_EQ(seen[2].body, asset);
    EXPECT_EQ(seen[4].body, slurp(kGolden / "mrgoperation_alice.log"));
    EXPECT_EQ(seen[4].header("X-YNX2-COMPUTERID"), "C-1");
    EXPECT_EQ(seen[4].header("X-YNX2-AGENTVERSION"), "9.3.20");

    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Sent size:706 1st file is OK."); }))
        << TempSystemRoot::read(log());
    EXPECT_EQ(filesIn(spool, "assets").size(), 1u) << "the refused asset stays, the accepted one is gone";
    EXPECT_TRUE(filesIn(spool, "operation").empty());
    EXPECT_TRUE(filesIn(spool + "marge", "mrgoperation").empty());

    EXPECT_EQ(TempSystemRoot::read(root.path(std::string(kConfDir) + "setting.conf")),
              manager_server::defaultSettingsDocument());
    EXPECT_TRUE(waitUntil([&] { return savedDeviceControl() == SavedDeviceControl{true, 1, 2}; }))
        << TempSystemRoot::read(log());
}

TEST_F(AgentAndManager, TalksToNoServerWithABadCertificate)
{
    root.write("/var/spool/VelmoMacAgent/assets260302093005000.log", "<ynx2/>");
    startServer("expired");
    startDaemon();
    logIn(root, kAlice, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Can NOT confirm new settings by error(9996)."); },
                          std::chrono::seconds(20)))
        << TempSystemRoot::read(log());
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(fs::exists(root.path("/var/spool/VelmoMacAgent/assets260302093005000.log")));
}

TEST_F(AgentAndManager, KeepsTheSettingsFileWhenNewSettingsDoNotParse)
{
    // Nothing new after the broken settings, so that no later good ones replace them.
    startServer("localhost", {"SETTINGDATA body=<ynx2><general_update_interval>1", "SETTINGINFO status=200",
                              "SETTINGINFO response=NG", "SETTINGINFO response=NG", "SETTINGINFO response=NG",
                              "SETTINGINFO response=NG", "SETTINGINFO response=NG", "SETTINGINFO response=NG"});
    startDaemon();
    logIn(root, kAlice, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Got new settings."); }, std::chrono::seconds(20)))
        << TempSystemRoot::read(log());
    EXPECT_EQ(TempSystemRoot::read(root.path(std::string(kConfDir) + "setting.conf")), kFirstSettings);
    EXPECT_FALSE(fs::exists(savedDeviceControlPath()));
}

} // namespace
