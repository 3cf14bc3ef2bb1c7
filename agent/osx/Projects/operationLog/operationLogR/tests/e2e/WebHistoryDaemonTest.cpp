// The web-history loggers inside the installed agent: alice browses with a
// Linux Firefox profile and a Chromium profile while the root program runs
// from the daemon's plug-in folder; the visits she makes after the loggers
// took their starting point reach the stand-in manager server as WEB_ACCESS
// records, url and title whole, each browser's in visit order.
#include "../../../tests/e2e/PipedChild.h"
#include "../WebHistoryFixtures.h"
#include "CYNX2Settings.h"
#include "DaemonFixture.h"
#include "e2e/DaemonProcess.h"

#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace daemon_fixture;
using namespace oplog_test;
using namespace web_test;
namespace fs = std::filesystem;

namespace {

std::string settingsDocument()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"setting\">\r\n<general>"
           "<general_update_interval>300</general_update_interval>"
           "<general_exe_update_flg>0</general_exe_update_flg><general_get_asset_flg>0</general_get_asset_flg>"
           "<general_get_asset_type>1</general_get_asset_type>"
           "<general_sending_interval>2</general_sending_interval>"
           "<general_sending_capacity_limit>1000</general_sending_capacity_limit>"
           "<general_get_operation_flg>1</general_get_operation_flg></general>"
           "<operation><operation_file>0</operation_file><operation_actwin>0</operation_actwin>"
           "<operation_application>0</operation_application><operation_system>0</operation_system>"
           "<operation_print>0</operation_print><operation_agent>0</operation_agent><operation_web>1</operation_web>"
           "<operation_clipboard>0</operation_clipboard></operation>"
           "<device><device_flg>0</device_flg><device_fdd>0</device_fdd><device_cd_dvd>0</device_cd_dvd>"
           "<device_other>0</device_other></device></ynx2>\r\n";
}

void chownAll(const std::string &dir)
{
    ASSERT_EQ(chown(dir.c_str(), kAlice, kAlice), 0) << dir;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(lchown(entry.path().c_str(), kAlice, kAlice), 0) << entry.path();
}

class WebHistoryDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pinLocalTimeOfDay();
        if (geteuid() != 0)
            GTEST_SKIP() << "The daemon and its root-side logger run as root: run this test as root (CI does).";
        if (access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "no dbus-daemon";
        installAgent(root);
        installPlugin(root, OPERATION_LOG_R);
        pki = root.mkdir("/pki");
        std::string error;
        ASSERT_TRUE(manager_server::makeTestPki(pki, error)) << error;
        fs::copy_file(pki + "/ca.pem", root.path(std::string(kConfDir) + "manager-ca.pem"));
        records = root.root() + "-records";
        fs::create_directories(records);
        root.write(std::string(kConfDir) + "setting.conf", settingsDocument());
        root.write("/served-settings.xml", settingsDocument());
        root.write(std::string(kConfDir) + "data.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><sendAsset>0</sendAsset><sendOprLog>1</sendOprLog>"
                   "<operationLogSaveTimer>1</operationLogSaveTimer></ynx2>\n");
        home = root.path("/Users/alice");
        fs::create_directories(home + "/.VelmoMacAgent");
        root.write("/Users/alice/.mozilla/firefox/profiles.ini",
                   "[Install4F96D1932A9F858E]\nDefault=abcd1234.default-release\nLocked=1\n\n"
                   "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\nDefault=1\n");
        firefox = std::make_unique<FirefoxPlaces>(home + "/.mozilla/firefox/abcd1234.default-release/");
        firefox->place(1, "https://old.example/", "Visited before");
        firefox->visit(1, 1, 1700000000000000LL);
        chromium = std::make_unique<ChromeHistory>(home + "/.config/chromium/Default/");
        chromium->url(1, "https://old.example/", "Visited before");
        chromium->visit(1, 1, 13340000000000000LL);
        chownAll(home);
    }

    void TearDown() override
    {
        stopDaemonProcess(daemonPid);
        if (serverPid > 0) {
            kill(serverPid, SIGKILL);
            waitpid(serverPid, nullptr, 0);
        }
        CYNX2Settings::setCurrentHomeDir("");
        std::error_code ignored;
        fs::remove_all(records, ignored);
    }

    void startServer()
    {
        const std::string portFile = root.path("/server.port");
        const pid_t testPid = getpid();
        serverPid = fork();
        if (serverPid == 0) {
            endWithTheTest(testPid);
            const int fd = open(root.path("/server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(MANAGER_SERVER_PROGRAM, "manager_server", "--pki", pki.c_str(), "--port-file", portFile.c_str(),
                  "--record-dir", records.c_str(), "--settings", root.path("/served-settings.xml").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile) && fs::file_size(portFile) > 0; }));
        std::string port = TempSystemRoot::read(portFile);
        port = port.substr(0, port.find('\n'));
        root.write(std::string(kConfDir) + "environment.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><server_address>localhost"
                   "</server_address><port_number>" + port + "</port_number></ynx2_system>\n");
    }

    std::string log() const { return root.path(kAgentLog); }
    std::string logBodies() const
    {
        std::string bodies;
        for (const auto &request : manager_server::readRecordDir(records))
            if (request.type() == "LOG")
                bodies += request.body;
        return bodies;
    }
    std::string diagnostics() const
    {
        return "log:\n" + TempSystemRoot::read(log()) + "\nstderr:\n" +
               TempSystemRoot::read(root.path("/daemon.stderr")) + "\nsent:\n" + logBodies();
    }

    TempSystemRoot root;
    std::string pki, records, home;
    pid_t serverPid = -1, daemonPid = -1;
    std::unique_ptr<FirefoxPlaces> firefox;
    std::unique_ptr<ChromeHistory> chromium;
};

TEST_F(WebHistoryDaemon, NewVisitsOfFirefoxAndChromiumReachTheManager)
{
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.start());
    Child logind({FAKE_LOGIND});
    ASSERT_EQ(logind.readLine(), "ready");
    startServer();
    daemonPid = startDaemonProcess(root.path("/daemon.stderr"));
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR] Wait user login..."); })) << diagnostics();
    logIn(root, kAlice, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] {
        return fileHas(log(), "[OperationLogR][firefox] new hist file : ") &&
               fileHas(log(), "[OperationLogR][chrome] new hist file : ");
    })) << diagnostics();

    const std::string longUrl = "https://firefox.example/search?q=" + std::string(3000, 'q');
    const std::string longTitle = "A title of kilobytes " + std::string(2000, 't');
    firefox->place(2, longUrl, longTitle);
    firefox->place(3, "https://firefox.example/second", "Firefox second");
    firefox->visit(2, 2, 1700000100000000LL);
    firefox->visit(3, 3, 1700000200000000LL);
    chownAll(home);
    // The browsers' loggers run on threads of their own: Chromium's visits
    // come only once Firefox's are recorded, so the order is decided.
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "Web access log.", 2); }, std::chrono::seconds(30)))
        << diagnostics();
    chromium->url(2, "https://chromium.example/first", "Chromium first");
    chromium->url(3, "https://chromium.example/second", "Chromium second");
    chromium->visit(2, 2, 13340000100000000LL);
    chromium->visit(3, 3, 13340000200000000LL);
    // New files SQLite made for its writers belong to alice as well.
    chownAll(home);
    setMtime(home + "/.config/chromium/Default/History-journal", 1800000000);

    // Each browser's visits in visit order, Firefox's first.
    const std::vector<std::string> inOrder = {
        "<collected>2023-11-14 22:15:00</collected>", "<url>" + longUrl + "</url>", "<title>" + longTitle + "</title>",
        "<collected>2023-11-14 22:16:40</collected>", "<url>https://firefox.example/second</url>",
        "<url>https://chromium.example/first</url>", "<title>Chromium first</title>",
        "<url>https://chromium.example/second</url>", "<title>Chromium second</title>"};
    auto ordered = [&] {
        const std::string bodies = logBodies();
        size_t at = 0;
        for (const std::string &piece : inOrder) {
            at = bodies.find(piece, at);
            if (at == std::string::npos)
                return false;
        }
        size_t count = 0;
        for (size_t p = bodies.find("<command>WEB_ACCESS</command>"); p != std::string::npos;
             p = bodies.find("<command>WEB_ACCESS</command>", p + 1))
            ++count;
        return count == 4;
    };
    EXPECT_TRUE(waitUntil(ordered, std::chrono::seconds(60))) << diagnostics();
    EXPECT_EQ(logBodies().find("old.example"), std::string::npos) << "visits before the start are not sent";
    EXPECT_FALSE(fileHas(log(), "firefox.example")) << "the log holds no address";
}

} // namespace
