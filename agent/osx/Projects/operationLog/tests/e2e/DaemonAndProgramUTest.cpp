// The per-user program inside an installed agent: the daemon (root) follows
// alice's login and sends what her program recorded to the stand-in manager
// server; fake_logind on a private bus announces sleep, wake and power-off;
// the volumes come from fixture tables under the root; the session loggers
// watch a private X server and a private print server.
#include "../FakeDeviceTree.h"
#include "../OplogTestSupport.h"
#include "CupsdFixture.h"
#include "DaemonFixture.h"
#include "PipedChild.h"
#include "XvfbFixture.h"
#include "e2e/DaemonProcess.h"

#include "ManagerServer.h"
#include "TestPki.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

using namespace daemon_fixture;
using namespace oplog_test;
namespace fs = std::filesystem;

namespace {

const std::string kBaseTable = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
const std::string kFirstStick = "40 21 8:17 / /media/alice/STICK rw - vfat /dev/sdb1 rw\n";
const std::string kSecondStick = "41 21 8:33 / /media/alice/NONAME rw - vfat /dev/sdc1 rw\n";

// Operation and system logging on, other removable media prohibited; sends
// every few seconds once the settings restarted the send action. With
// `sessionLoggers` the clipboard, application, active-window and print
// loggers are on too.
std::string settingsDocument(int updateInterval, bool sessionLoggers = false)
{
    const std::string on = sessionLoggers ? "1" : "0";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"setting\">\r\n<general>"
           "<general_update_interval>" + std::to_string(updateInterval) + "</general_update_interval>"
           "<general_exe_update_flg>0</general_exe_update_flg><general_get_asset_flg>0</general_get_asset_flg>"
           "<general_sending_interval>3</general_sending_interval>"
           "<general_sending_capacity_limit>1000</general_sending_capacity_limit>"
           "<general_get_operation_flg>1</general_get_operation_flg></general>"
           "<operation><operation_file>1</operation_file><operation_actwin>" + on + "</operation_actwin>"
           "<operation_application>" + on + "</operation_application><operation_system>1</operation_system>"
           "<operation_print>" + on + "</operation_print><operation_agent>1</operation_agent>"
           "<operation_web>0</operation_web><operation_clipboard>" + on + "</operation_clipboard></operation>"
           "<device><device_flg>1</device_flg><device_fdd>0</device_fdd><device_cd_dvd>0</device_cd_dvd>"
           "<device_other>2</device_other></device></ynx2>\r\n";
}

class DaemonAndProgramU : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pinLocalTimeOfDay();
        if (geteuid() != 0)
            GTEST_SKIP() << "The daemon runs as root and alice is another user: run this test as root (CI does).";
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access(PrivateSystemBus::kNssWrapper, R_OK) != 0)
            GTEST_SKIP() << "no dbus-daemon or nss_wrapper";
        installAgent(root);
        installPlugin(root, OPERATION_LOG_R);
        pki = root.mkdir("/pki");
        std::string error;
        ASSERT_TRUE(manager_server::makeTestPki(pki, error)) << error;
        fs::copy_file(pki + "/ca.pem", root.path(std::string(kConfDir) + "manager-ca.pem"));
        records = root.mkdir("/records");
        root.write(std::string(kConfDir) + "setting.conf", settingsDocument(2));
        root.write("/served-settings.xml", settingsDocument(300));
        root.write(std::string(kConfDir) + "data.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><sendAsset>0</sendAsset><sendOprLog>1</sendOprLog>"
                   "<operationLogSaveTimer>1</operationLogSaveTimer></ynx2>\n");

        // Alice must reach her program, her home, the tools' records and the
        // shared temporary folder, as on an installed machine.
        chmod(root.root().c_str(), 0755);
        chmod(root.path("/tmp").c_str(), 01777);
        EXPECT_EQ(chown(root.path("/Users/alice").c_str(), alice, alice), 0);
        chmod(root.path("/Users/alice").c_str(), 0755);
        chmod(root.mkdir("/fake").c_str(), 0777);
        root.mkdir("/usr/sbin");
        fs::copy_file(FAKE_DISKUTIL, root.path("/usr/sbin/diskutil"));
        chmod(root.path("/usr/sbin/diskutil").c_str(), 0755);
        root.mkdir("/bin");
        program = root.path("/bin/VelmoMacOperationLogU64");
        fs::copy_file(OPLOG_U_PROGRAM, program);
        chmod(program.c_str(), 0755);

        FakeDeviceTree tree(root);
        tree.addUSBStick({});
        root.write("/proc/self/mountinfo", kBaseTable + kFirstStick);
    }

    void TearDown() override
    {
        if (programPid > 0) {
            kill(programPid, SIGKILL);
            waitpid(programPid, nullptr, 0);
        }
        stopDaemonProcess(daemonPid);
        if (serverPid > 0) {
            kill(serverPid, SIGKILL);
            waitpid(serverPid, nullptr, 0);
        }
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

    // As launchd would start it in alice's session: her ids, the system bus
    // that the test's fake logind is on.
    void startProgram(const std::string &busAddress)
    {
        programPid = fork();
        if (programPid == 0) {
            const int fd = open(root.path("/program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
            unsetenv("DISPLAY");
            unsetenv("XAUTHORITY");
            for (const auto &[name, value] : programEnv)
                setenv(name.c_str(), value.c_str(), 1);
            if (setgid(alice) != 0 || setuid(alice) != 0)
                _exit(126);
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }

    std::string agentDir() const { return root.path("/Users/alice/.VelmoMacAgent"); }
    std::string programLog() const { return TempSystemRoot::read(agentDir() + "/agent.log"); }
    std::string diskutilCalls() const { return TempSystemRoot::read(root.path("/fake/diskutil.args")); }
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
        return "daemon log:\n" + TempSystemRoot::read(root.path(kAgentLog)) + "\nprogram log:\n" + programLog() +
               "\nprogram output:\n" + TempSystemRoot::read(root.path("/program.out"));
    }

    TempSystemRoot root;
    std::string pki, records, program;
    std::map<std::string, std::string> programEnv; // DISPLAY, CUPS_SERVER, ...
    // Alice's uid; fixtures whose applications run in parallel tests take
    // their own, since every program of that uid sees the others' runs.
    uid_t alice = kAlice;
    pid_t serverPid = -1, daemonPid = -1, programPid = -1;
};

TEST_F(DaemonAndProgramU, TheManagerReceivesSleepWakeAndAStickOfAlicesSession)
{
    startServer();
    daemonPid = startDaemonProcess(root.path("/daemon.stderr"));
    logIn(root, alice, "alice", "/Users/alice");
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.start({{"alice", alice}}));
    Child logind({FAKE_LOGIND});
    ASSERT_EQ(logind.readLine(), "ready");
    startProgram(bus.address());

    // The stick already there is swept out at once: it is prohibited.
    ASSERT_TRUE(waitUntil([&] { return diskutilCalls() == "unmount\tsdb\neject\tsdb\n"; }, std::chrono::seconds(20)))
        << diskutilCalls() << diagnostics();

    // The program subscribes on a thread of its own: announce a power-off
    // until its marker shows that it listens.
    const std::string marker = agentDir() + "/power.off";
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
        logind.send("shutdown");
        ASSERT_EQ(logind.readLine(), "sent shutdown");
        listening = waitUntil([&] { return fs::exists(marker); }, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(listening) << diagnostics();
    fs::remove(marker);

    logind.send("sleep");
    logind.send("wake");
    ASSERT_TRUE(waitUntil([&] { return fileHas(agentDir() + "/agent.log", "[OperationLogU] Got Wake"); }))
        << diagnostics();

    FakeDeviceTree(root).addUSBStick({.disk = "sdc", .port = "1-2", .serial = "OTHER", .label = ""});
    root.write("/proc/self/mountinfo", kBaseTable + kFirstStick + kSecondStick);
    ASSERT_TRUE(waitUntil([&] { return diskutilCalls().find("eject\tsdc1\n") != std::string::npos; }))
        << diskutilCalls() << diagnostics();
    root.write("/proc/self/mountinfo", kBaseTable + kFirstStick);
    ASSERT_TRUE(waitUntil([&] { return fileHas(agentDir() + "/agent.log", "[OperationLogU] Unmount "); }))
        << diagnostics();

    logind.send("shutdown");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); })) << diagnostics();
    EXPECT_EQ(TempSystemRoot::read(marker), std::string("\x32\x78\x6E\x79\x00\x00\x00\x00", 8));

    const std::vector<std::string> inOrder = {"<command>SLEEP</command>", "<command>WAKE</command>",
                                              "<command>MOUNT_DEV</command>", "<command>UNMOUNT_DEV</command>"};
    ASSERT_TRUE(waitUntil([&] { return logBodies().find(inOrder.back()) != std::string::npos; },
                          std::chrono::seconds(60)))
        << logBodies() << diagnostics();
    const std::string bodies = logBodies();
    size_t at = 0;
    for (const std::string &command : inOrder) {
        at = bodies.find(command, at);
        ASSERT_NE(at, std::string::npos) << command << " in order in:\n" << bodies;
    }
    EXPECT_NE(bodies.find("<vendorid>0x0A5C</vendorid>"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("<user_name>alice</user_name>"), std::string::npos) << bodies;
}


class DaemonAndSessionLoggers : public DaemonAndProgramU
{
protected:
    void SetUp() override
    {
        alice = kAlice + 2;
        DaemonAndProgramU::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!xserver.ok())
            GTEST_SKIP() << "no Xvfb";
        cups = std::make_unique<CupsdServer>(root.path("/cups"));
        if (!cups->ok())
            GTEST_SKIP() << "no cupsd";
        xfixture = std::make_unique<XFixture>();
        const std::string id = std::to_string(alice);
        root.write("/etc/passwd", "root:x:0:0:root:/var/root:/bin/sh\nalice:x:" + id + ":" + id + ":Alice:" +
                                      root.path("/Users/alice") + ":/bin/sh\n");
        root.write(std::string(kConfDir) + "setting.conf", settingsDocument(2, true));
        root.write("/served-settings.xml", settingsDocument(300, true));
        root.write(std::string(kConfDir) + "data.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><sendAsset>0</sendAsset><sendOprLog>1</sendOprLog>"
                   "<operationLogSaveTimer>1</operationLogSaveTimer><printlogInterval>5</printlogInterval></ynx2>\n");
        root.mkdir("/Applications/Editor.app/Contents/MacOS");
        editor = root.path("/Applications/Editor.app/Contents/MacOS/Editor");
        fs::copy_file("/bin/sleep", editor);
        chmod(editor.c_str(), 0755);
        for (const char *dir : {"/Applications", "/Applications/Editor.app", "/Applications/Editor.app/Contents",
                                "/Applications/Editor.app/Contents/MacOS"})
            chmod(root.path(dir).c_str(), 0755);
        programEnv = {{"DISPLAY", xserver.display()},
                      {"XAUTHORITY", xserver.authorityFor(alice, alice)},
                      {"CUPS_SERVER", cups->server()}};
    }
    void TearDown() override
    {
        xfixture.reset();
        DaemonAndProgramU::TearDown();
        cups.reset();
    }
    std::string file(const std::string &name, const std::string &bytes)
    {
        const std::string path = root.path("/" + name);
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), 0644);
        return path;
    }
    bool programLogHas(const std::string &piece, size_t times = 1)
    {
        return waitUntil([&] { return countOf(programLog(), piece) >= times; }, std::chrono::seconds(20));
    }
    // One run of the editor as alice: it lives until the program has logged
    // its launch (the program looks at the processes now and then, and a
    // loaded machine may let a short run fall between two looks), then ends.
    void runEditor(size_t run)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(alice) != 0 || setuid(alice) != 0)
                _exit(126);
            execl(editor.c_str(), "Editor", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        const bool launched = programLogHas("[OperationLogU] Launch " + root.path("/Applications/Editor.app"), run);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(launched) << "run " << run << diagnostics();
    }

    XvfbServer xserver;
    std::unique_ptr<CupsdServer> cups;
    std::unique_ptr<XFixture> xfixture;
    std::string editor;
};

TEST_F(DaemonAndSessionLoggers, TheManagerReceivesTheSessionsClipboardWindowApplicationAndPrintRecords)
{
    startServer();
    daemonPid = startDaemonProcess(root.path("/daemon.stderr"));
    logIn(root, alice, "alice", "/Users/alice");
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.start({{"alice", alice}}));
    startProgram(bus.address());
    for (const char *word : {"CollectClipboardOperationLog", "CollectApplicationOperationLog",
                             "CollectPrintOperationLog", "CollectActiveWindowOperationLog"})
        ASSERT_TRUE(programLogHas(word)) << word << diagnostics();

    ASSERT_EQ(xfixture->send("own CLIPBOARD UTF8_STRING=" + file("text", std::string(600, 'q'))), "ok");
    ASSERT_TRUE(programLogHas("C:Clipboard:Copy text: 512")) << diagnostics();
    ASSERT_EQ(xfixture->send("own CLIPBOARD text/uri-list=" +
                             file("uris", "file:///Users/alice/a.txt\r\nfile:///Users/alice/b.txt\r\n"
                                          "file:///Users/alice/c.txt\r\n")),
              "ok");
    ASSERT_TRUE(programLogHas("C:Copy file: ", 3)) << diagnostics();

    const std::string pid = std::to_string(getpid());
    const char *const switches[] = {"window a Plan_A Editor ", "window b Plan_B Viewer ", "raise a"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string command = switches[i];
        ASSERT_EQ(xfixture->send(i == 2 ? command : command + pid + " normal " + std::to_string(100 * i) + " 0 300 300"),
                  "ok");
        ASSERT_TRUE(programLogHas("[OperationLogU] Report active window", i + 1)) << diagnostics();
    }
    ASSERT_EQ(xfixture->send("window f Documents Finder " + pid + " normal 500 0 300 300"), "ok");
    ASSERT_TRUE(programLogHas("[OperationLogU] Report active window", 4)) << diagnostics();
    ASSERT_EQ(xfixture->send("move 600 100"), "ok");
    ASSERT_EQ(xfixture->send("own XdndSelection text/uri-list=" +
                             file("drop", "file:///Users/alice/x.txt\r\nfile:///Users/alice/y.txt\r\n")),
              "ok");
    // The drop list is written in one rename; the daemon reads and deletes it
    // at the first file operation it sees after that, possibly that rename
    // itself, so the daemon's record of the rename counts as well.
    ASSERT_TRUE(waitUntil([&] {
        return fs::exists(agentDir() + "/ddFiles") ||
               TempSystemRoot::read(root.path(kAgentLog)).find("dist:" + agentDir() + "/ddFiles") != std::string::npos;
    })) << diagnostics();

    const std::string quit = "[OperationLogU] Quit " + root.path("/Applications/Editor.app");
    runEditor(1);
    ASSERT_TRUE(programLogHas(quit, 1)) << diagnostics();
    runEditor(2);
    ASSERT_TRUE(programLogHas(quit, 2)) << diagnostics();

    ASSERT_EQ(cups->print("bob", "bob.pdf", file("paper", "figures\n")), 0);
    ASSERT_EQ(cups->print("alice", "report.pdf", file("paper", "figures\n")), 0);
    ASSERT_TRUE(programLogHas("Report printing:")) << diagnostics();

    ASSERT_TRUE(waitUntil([&] { return logBodies().find("<is_pdf>") != std::string::npos; }, std::chrono::seconds(60)))
        << logBodies() << diagnostics();
    const std::string bodies = logBodies();
    const std::vector<std::string> types = fieldValues(bodies, "ynx2_operation_clipboards", "clip_type");
    ASSERT_GE(types.size(), 4u) << bodies;
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
              (std::vector<std::string>{"String", "File", "File", "File"}));
    const std::vector<std::string> titles = fieldValues(bodies, "ynx2_operation_actwins", "win_title");
    ASSERT_GE(titles.size(), 3u) << bodies;
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 3),
              (std::vector<std::string>{"Plan A", "Plan B", "Plan A"}));
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_actwins", "command")[0], "WINDOW_SWITCH");
    // Only this root's application: other tests may run theirs as the same user.
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_applications", "command",
                          "<app_path>" + root.path("/Applications/Editor.app") + "</app_path>"),
              (std::vector<std::string>{"RUN_APP", "QUIT_APP", "RUN_APP", "QUIT_APP"}));
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_prints", "command"), (std::vector<std::string>{"PRINT"}));
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_prints", "is_pdf"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_prints", "printer_name"),
              (std::vector<std::string>{"Office Printer"}));
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_prints", "print_num"), (std::vector<std::string>{""}));
    EXPECT_EQ(fieldValues(bodies, "ynx2_operation_prints", "printer_type"), (std::vector<std::string>{""}));
}

} // namespace
