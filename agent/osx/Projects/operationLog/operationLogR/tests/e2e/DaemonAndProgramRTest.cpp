// The root program as the daemon runs it: started from the plug-in folder
// before alice logs in, it records her session's log-on, file operations,
// the settings update and her log-off at power-off; the daemon sends them to
// the stand-in manager server while she is logged in, and a wake announced
// by fake_logind reaches the daemon as the root program's SIGUSR1.
#include "../../../tests/e2e/PipedChild.h"
#include "CYNX2ClipboardFilesX.h"
#include "CYNX2Settings.h"
#include "DaemonFixture.h"
#include "e2e/DaemonProcess.h"

#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace daemon_fixture;
using namespace oplog_test;
namespace fs = std::filesystem;

namespace {

std::string settingsDocument(int updateInterval)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"setting\">\r\n<general>"
           "<general_update_interval>" + std::to_string(updateInterval) + "</general_update_interval>"
           "<general_exe_update_flg>0</general_exe_update_flg><general_get_asset_flg>1</general_get_asset_flg>"
           "<general_get_asset_type>1</general_get_asset_type>"
           "<general_sending_interval>3</general_sending_interval>"
           "<general_sending_capacity_limit>1000</general_sending_capacity_limit>"
           "<general_get_operation_flg>1</general_get_operation_flg></general>"
           "<operation><operation_file>1</operation_file><operation_actwin>0</operation_actwin>"
           "<operation_application>0</operation_application><operation_system>1</operation_system>"
           "<operation_print>0</operation_print><operation_agent>1</operation_agent><operation_web>0</operation_web>"
           "<operation_clipboard>0</operation_clipboard></operation>"
           "<device><device_flg>0</device_flg><device_fdd>0</device_fdd><device_cd_dvd>0</device_cd_dvd>"
           "<device_other>0</device_other></device></ynx2>\r\n";
}

class DaemonAndProgramR : public ::testing::Test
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
        // Outside the root the logger watches, so the server's records are no
        // file operations of the session.
        records = root.root() + "-records";
        fs::create_directories(records);
        root.write(std::string(kConfDir) + "setting.conf", settingsDocument(2));
        root.write("/served-settings.xml", settingsDocument(300));
        root.write(std::string(kConfDir) + "data.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><sendAsset>0</sendAsset><sendOprLog>1</sendOprLog>"
                   "<operationLogSaveTimer>1</operationLogSaveTimer></ynx2>\n");
        home = root.path("/Users/alice");
        fs::create_directories(home + "/.VelmoMacAgent");
        // There before the watch: a folder made later is watched only once
        // its creation is read, and a move into it just before is lost.
        fs::create_directories(home + "/.Trash");
        EXPECT_EQ(chown(home.c_str(), kAlice, kAlice), 0);
        EXPECT_EQ(chown((home + "/.VelmoMacAgent").c_str(), kAlice, kAlice), 0);
    }

    void TearDown() override
    {
        stopDaemonProcess(daemonPid);
        if (serverPid > 0) {
            kill(serverPid, SIGKILL);
            waitpid(serverPid, nullptr, 0);
        }
        CYNX2ClipboardFilesX::resetForTesting();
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
        return "log:\n" + TempSystemRoot::read(log()) + "\nstderr:\n" + TempSystemRoot::read(root.path("/daemon.stderr")) +
               "\nsent:\n" + logBodies();
    }

    TempSystemRoot root;
    std::string pki, records, home;
    pid_t serverPid = -1, daemonPid = -1;
};

TEST_F(DaemonAndProgramR, TheManagerReceivesAlicesSessionInOrder)
{
    PrivateSystemBus bus(root); // the daemon and its logger inherit the address
    ASSERT_TRUE(bus.start());
    Child logind({FAKE_LOGIND});
    ASSERT_EQ(logind.readLine(), "ready");
    startServer();
    daemonPid = startDaemonProcess(root.path("/daemon.stderr"));
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR] Wait user login..."); })) << diagnostics();

    logIn(root, kAlice, "alice", "/Users/alice");
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR] Start working."); })) << diagnostics();
    // The file logger watches once its first event shows.
    bool watching = false;
    for (int i = 0; i < 50 && !watching; ++i) {
        const std::string probe = root.write("/Users/alice/probe" + std::to_string(i), "");
        watching = waitUntil([&] { return fileHas(log(), "[OperationLogR][FileOpe CREATEsrc:" + probe); },
                             std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(watching) << diagnostics();

    // Another program writes, renames and deletes a file. It stays until the
    // logger has taken the events.
    {
        Child helper({FILE_OPS_HELPER, home});
        ASSERT_EQ(helper.readLine(), "done");
        ASSERT_TRUE(waitUntil([&] {
            return fileHas(log(), "[OperationLogR][FileOpe DELETEsrc:" + home + "/by-helper-2.txt");
        })) << diagnostics();
    }

    const std::string doc = root.write("/Users/alice/doc.txt", "d");
    fs::rename(doc, home + "/doc2.txt");
    fs::rename(home + "/doc2.txt", home + "/.Trash/doc2.txt");
    fs::remove(home + "/.Trash/doc2.txt");
    fs::remove(root.write("/Users/alice/old.txt", "o"));
    const std::string report = root.write("/Users/alice/report.txt", "r");
    CYNX2Settings::setCurrentHomeDir(home);
    CYNX2ClipboardFilesX::setCopiedFiles({report}, COPY_BY_CP);
    // Alice's own program writes the list: only hers is read.
    EXPECT_EQ(chown(CYNX2ClipboardFilesX::getDataFileName(COPY_BY_CP).c_str(), kAlice, kAlice), 0);
    const std::string copy = root.write("/Users/alice/report copy.txt", "r");
    EXPECT_EQ(chown(copy.c_str(), kAlice, kAlice), 0);
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR][FileOpe COPYsrc:" + report); })) << diagnostics();
    root.write(std::string(kConfDir) + "setting.conf", settingsDocument(300));
    ASSERT_TRUE(waitUntil([&] {
        const std::string bodies = logBodies();
        const size_t copied = bodies.find("<command>COPY</command>");
        return copied != std::string::npos && bodies.find("<command>UPDATE_SETTING</command>", copied) != std::string::npos;
    }, std::chrono::seconds(30))) << diagnostics();

    // A wake: announced until the logger listens, each one a notice.
    bool noticed = false;
    for (int i = 0; i < 50 && !noticed; ++i) {
        logind.send("wake");
        ASSERT_EQ(logind.readLine(), "sent wake");
        noticed = waitUntil([&] { return fileHas(root.path("/daemon.stderr"), ", name=VelmoMacOperationLogR64."); },
                            std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(noticed) << diagnostics();
    EXPECT_TRUE(waitUntil([&] { return fileHas(log(), "(by wakeup)."); })) << diagnostics();

    // Power-off: alice's program left the marker, then she is logged out.
    const std::string marker = root.write("/Users/alice/.VelmoMacAgent/power.off", std::string("2xny\0\0\0\0", 8));
    EXPECT_EQ(chown(marker.c_str(), kAlice, kAlice), 0);
    logOut(root);
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[OperationLogR] Detect power off."); })) << diagnostics();
    EXPECT_FALSE(fs::exists(marker));
    // Back in once the daemon has seen her go (its logout removes the
    // hand-off file); it sends during a login only.
    ASSERT_TRUE(waitUntil([&] { return fileHas(log(), "[Agent] Logout alice."); })) << diagnostics();
    logIn(root, kAlice, "alice", "/Users/alice");

    const std::vector<std::string> inOrder = {"POWER_ON", "LOG_ON", "CREATE", "RENAME", "MOVE_TO_TRASH",
                                              "DELETE_TRASH", "DELETE", "COPY", "UPDATE_SETTING", "LOG_OFF", "POWER_OFF"};
    auto ordered = [&](std::string *missing) {
        const std::string bodies = logBodies();
        size_t at = 0;
        for (const std::string &command : inOrder) {
            at = bodies.find("<command>" + command + "</command>", at);
            if (at == std::string::npos) {
                if (missing)
                    *missing = command;
                return false;
            }
        }
        return true;
    };
    std::string missing;
    EXPECT_TRUE(waitUntil([&] { return ordered(nullptr); }, std::chrono::seconds(60)));
    EXPECT_TRUE(ordered(&missing)) << missing << "\n" << diagnostics();

    // The helper's three records as the manager received them.
    const std::string bodies = logBodies();
    auto recordOf = [&](const std::string &command, const std::string &source) {
        const std::string open = "<ynx2_operation_files>", close = "</ynx2_operation_files>";
        for (size_t at = 0; (at = bodies.find(open, at)) != std::string::npos; at += open.size()) {
            const std::string record = bodies.substr(at, bodies.find(close, at) - at);
            if (record.find("<command>" + command + "</command>") != std::string::npos &&
                record.find("<source_path>" + source + "</source_path>") != std::string::npos)
                return record;
        }
        return std::string();
    };
    const std::pair<const char *, std::string> helperRecords[] = {
        {"CREATE", home + "/by-helper.txt"}, {"RENAME", home + "/by-helper.txt"}, {"DELETE", home + "/by-helper-2.txt"}};
    for (const auto &[command, source] : helperRecords) {
        const std::string record = recordOf(command, source);
        ASSERT_FALSE(record.empty()) << command << " " << source << "\n" << bodies;
    }
}

} // namespace
