// The session loggers in the per-user program, run as alice on a private X
// server and a private print server: copies, a drop on Finder, window
// switches, two runs of an application and a print job end up in the
// operation-log document the program saves at SIGTERM. As root only (alice
// needs her own uid), skipped without Xvfb or cupsd.
#include "CupsdFixture.h"
#include "ProgramRoot.h"
#include "XvfbFixture.h"

#include <gtest/gtest.h>

#include <regex>

using namespace oplog_test;

namespace {

size_t count(const std::string &text, const std::string &piece) { return countOf(text, piece); }

class SessionLoggers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run the program as alice";
        if (!server.ok())
            GTEST_SKIP() << "no Xvfb";
        root = std::make_unique<ProgramRoot>();
        cups = std::make_unique<CupsdServer>(root->path("/cups"));
        if (!cups->ok())
            GTEST_SKIP() << "no cupsd";
        fixture = std::make_unique<XFixture>();
        root->setSetting("operation_actwin", "1");
        root->setSetting("operation_print", "1");
        root->writeData("<operationLogSaveCount>1000</operationLogSaveCount>"
                        "<operationLogSaveTimer>3600</operationLogSaveTimer><printlogInterval>5</printlogInterval>");
        root->mkdir("/Applications/Editor.app/Contents/MacOS");
        editor = root->path("/Applications/Editor.app/Contents/MacOS/Editor");
        std::filesystem::copy_file("/bin/sleep", editor);
        chmod(editor.c_str(), 0755);
        for (const char *dir : {"/Applications", "/Applications/Editor.app", "/Applications/Editor.app/Contents",
                                "/Applications/Editor.app/Contents/MacOS"})
            chmod(root->path(dir).c_str(), 0755);
        root->env = {{"DISPLAY", server.display()},
                     {"XAUTHORITY", server.authorityFor(root->uid, root->uid)},
                     {"CUPS_SERVER", cups->server()}};
    }
    void TearDown() override
    {
        fixture.reset();
        if (root)
            root->stop();
        cups.reset();
        root.reset();
    }
    std::string file(const std::string &name, const std::string &bytes)
    {
        const std::string path = root->path("/" + name);
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), 0644);
        return path;
    }
    bool logHas(const std::string &piece, size_t times = 1)
    {
        return ProgramRoot::eventually([&] { return count(root->agentLog(), piece) >= times; });
    }
    // One run of the application as alice: it lives until the logger has
    // logged its launch (the logger looks at the processes now and then, and
    // a loaded machine may let a short run fall between two looks), then
    // ends.
    void runEditor(size_t run)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(root->uid) != 0 || setuid(root->uid) != 0)
                _exit(126);
            execl(editor.c_str(), "Editor", "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        const bool launched = logHas("[OperationLogU] Launch " + root->path("/Applications/Editor.app"), run);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(launched) << "run " << run;
    }

    XvfbServer server;
    std::unique_ptr<ProgramRoot> root;
    std::unique_ptr<CupsdServer> cups;
    std::unique_ptr<XFixture> fixture;
    std::string editor;
};

TEST_F(SessionLoggers, TheSessionEndsUpInTheSavedDocument)
{
    root->start();
    for (const char *word : {"CollectClipboardOperationLog", "CollectApplicationOperationLog",
                             "CollectPrintOperationLog", "CollectActiveWindowOperationLog"})
        ASSERT_TRUE(logHas(word)) << word;

    // Copies: 600 bytes of text, then three files.
    ASSERT_EQ(fixture->send("own CLIPBOARD UTF8_STRING=" + file("text", std::string(600, 'q'))), "ok");
    ASSERT_TRUE(logHas("C:Clipboard:Copy text: 512"));
    ASSERT_EQ(fixture->send("own CLIPBOARD text/uri-list=" +
                            file("uris", "file:///Users/alice/a.txt\r\nfile:///Users/alice/b.txt\r\n"
                                         "file:///Users/alice/c.txt\r\n")),
              "ok");
    ASSERT_TRUE(logHas("C:Copy file: ", 3));

    // Window switches A, B, A; each held in front until the program saw it.
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(fixture->send("window a Plan_A Editor " + pid + " normal 0 0 300 300"), "ok");
    ASSERT_TRUE(logHas("[OperationLogU] Report active window", 1));
    ASSERT_EQ(fixture->send("window b Plan_B Viewer " + pid + " normal 100 100 300 300"), "ok");
    ASSERT_TRUE(logHas("[OperationLogU] Report active window", 2));
    ASSERT_EQ(fixture->send("raise a"), "ok");
    ASSERT_TRUE(logHas("[OperationLogU] Report active window", 3));

    // A drop of two files on a Finder window.
    ASSERT_EQ(fixture->send("window f Documents Finder " + pid + " normal 500 0 300 300"), "ok");
    ASSERT_TRUE(logHas("[OperationLogU] Report active window", 4));
    ASSERT_EQ(fixture->send("move 600 100"), "ok");
    ASSERT_EQ(fixture->send("own XdndSelection text/uri-list=" +
                            file("drop", "file:///Users/alice/x.txt\r\nfile:///Users/alice/y.txt\r\n")),
              "ok");
    ASSERT_TRUE(ProgramRoot::eventually([&] { return std::filesystem::exists(root->agentDir() + "/ddFiles"); }));

    // Two runs of the application.
    const std::string quit = "[OperationLogU] Quit " + root->path("/Applications/Editor.app");
    runEditor(1);
    ASSERT_TRUE(logHas(quit, 1));
    runEditor(2);
    ASSERT_TRUE(logHas(quit, 2));

    // One print job of alice's, one of bob's.
    ASSERT_EQ(cups->print("bob", "bob.pdf", file("paper", "figures\n")), 0);
    ASSERT_EQ(cups->print("alice", "report.pdf", file("paper", "figures\n")), 0);
    ASSERT_TRUE(logHas("Report printing:")); // the next poll is at most 5 s away

    kill(root->pid, SIGTERM);
    const int status = root->wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    const auto files = filesIn(root->agentDir(), "operation");
    ASSERT_EQ(files.size(), 1u);
    const std::string document = TempSystemRoot::read(root->agentDir() + "/" + files[0]);

    EXPECT_EQ(fieldValues(document, "ynx2_operation_clipboards", "clip_type"),
              (std::vector<std::string>{"String", "File", "File", "File"}));
    EXPECT_EQ(fieldValues(document, "ynx2_operation_clipboards", "clip_size")[0], "512");
    EXPECT_EQ(fieldValues(document, "ynx2_operation_actwins", "win_title"),
              (std::vector<std::string>{"Plan A", "Plan B", "Plan A", "Documents"}));
    // Only this root's application: other tests run theirs as the same user.
    EXPECT_EQ(fieldValues(document, "ynx2_operation_applications", "command",
                          "<app_path>" + root->path("/Applications/Editor.app") + "</app_path>"),
              (std::vector<std::string>{"RUN_APP", "QUIT_APP", "RUN_APP", "QUIT_APP"}));
    EXPECT_EQ(fieldValues(document, "ynx2_operation_prints", "file_path"), (std::vector<std::string>{"report.pdf"}));
    EXPECT_EQ(fieldValues(document, "ynx2_operation_prints", "is_pdf"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(fieldValues(document, "ynx2_operation_prints", "printer_name"),
              (std::vector<std::string>{"Office Printer"}));
    EXPECT_EQ(fieldValues(document, "ynx2_operation_prints", "print_num"), (std::vector<std::string>{""}));
    const std::string dropped = TempSystemRoot::read(root->agentDir() + "/ddFiles");
    EXPECT_NE(dropped.find("/Users/alice/x.txt"), std::string::npos);
    // Copied text and window titles stay out of the program's log.
    EXPECT_EQ(root->agentLog().find(std::string(40, 'q')), std::string::npos);
    EXPECT_EQ(root->agentLog().find("Plan A"), std::string::npos);
}

} // namespace
