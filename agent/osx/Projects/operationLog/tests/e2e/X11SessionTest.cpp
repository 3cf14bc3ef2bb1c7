// The window list, the pasteboards and the clipboard logger on a private X
// server, driven by tools/xfixture. Skipped where Xvfb is missing.
#include "../UserLoggerTestSupport.h"
#include "CYNX2ClipboardFilesX.h"
#include "CYNX2ClipboardLogX.h"
#include "CYNX2X11Pasteboard.h"
#include "CZQSystemGUIX.h"
#include "XvfbFixture.h"

#include <X11/Xlib.h>

#include <future>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace oplog_test;

namespace {

class X11Session : public PublishedDocument
{
protected:
    void SetUp() override
    {
        if (!server.ok())
            GTEST_SKIP() << "no Xvfb";
        PublishedDocument::SetUp();
        fixture = std::make_unique<XFixture>();
    }
    void TearDown() override
    {
        fixture.reset();
        PublishedDocument::TearDown();
    }
    std::string file(const std::string &name, const std::string &bytes)
    {
        const std::string path = root.path("/" + name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Waits (bounded) until the board's count moves past `count`.
    static bool changedPast(CYNX2X11Pasteboard &board, CYNX2Pasteboard which, int64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (board.changeCount(which) > count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the logger's poll cycle
        }
        return false;
    }

    XvfbServer server;
    std::unique_ptr<XFixture> fixture;
};

// The tests' server takes a client only with its cookie: no other local
// user reaches the windows a test puts on it.
TEST_F(X11Session, TheServerTakesOnlyClientsWithItsCookie)
{
    const uid_t other = geteuid() == 0 ? 4242 : geteuid();
    const std::string empty = file("empty-authority", "");
    struct Case {
        const char *what;
        uid_t uid;
        std::string authority;
        bool admitted;
    };
    const Case cases[] = {
        {"this process's cookie", geteuid(), server.authority(), true},
        {"no cookie", geteuid(), empty, false},
        {"another user's own copy", other, server.authorityFor(other, other), true},
        {"another user with this process's file", other, server.authority(), other == geteuid()},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.authority.empty()) << c.what;
        const pid_t pid = fork();
        if (pid == 0) {
            if (c.uid != geteuid() && (setgid(c.uid) != 0 || setuid(c.uid) != 0))
                _exit(3);
            setenv("XAUTHORITY", c.authority.c_str(), 1);
            Display *display = XOpenDisplay(server.display().c_str());
            _exit(display ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.admitted ? 0 : 1) << c.what;
    }
}

TEST_F(X11Session, TheWindowListFollowsStackingTypesAndProperties)
{
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(fixture->send("window desk Desktop_Window pcmanfm " + pid + " desktop 0 0 1024 768"), "ok");
    ASSERT_EQ(fixture->send("window a Report_A Editor " + pid + " normal 10 10 200 200"), "ok");
    ASSERT_EQ(fixture->send("window f Documents Finder " + pid + " normal 300 10 200 200"), "ok");
    ASSERT_EQ(fixture->send("window bar Panel Panel " + pid + " dock 0 700 1024 68"), "ok");
    std::string path = "unset";
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "Documents"); // the dock in front is passed over
    EXPECT_EQ(path, ""); // the test program lies in no bundle
    ASSERT_EQ(fixture->send("raise a"), "ok");
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "Report A");

    struct Case
    {
        int16_t h, v;
        const char *owner;
    };
    // The dock stands on the status layer, which the walk passes over.
    for (const Case &c : {Case{350, 50, "Finder"}, Case{50, 50, "Editor"}, Case{600, 400, ""}, Case{600, 710, ""}}) {
        Point point;
        point.h = c.h;
        point.v = c.v;
        EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), c.owner) << c.h << "," << c.v;
    }
}

TEST_F(X11Session, AWindowManagersStackingListDecidesWhichWindowsCountAndTheirOrder)
{
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(fixture->send("window a Report_A Editor " + pid + " normal 10 10 200 200"), "ok");
    ASSERT_EQ(fixture->send("window f Documents Finder " + pid + " normal 300 10 200 200"), "ok");
    // Front-most of the root's children, but no client of the window manager.
    ASSERT_EQ(fixture->send("window n Overlay Other " + pid + " normal 0 0 1024 768"), "ok");
    struct Case
    {
        const char *stacking; // bottom to top
        const char *front;
        const char *ownerAt350; // at 350,50, inside Documents only
    };
    for (const Case &c : {Case{"f a", "Report A", "Finder"}, Case{"a f", "Documents", "Finder"}}) {
        ASSERT_EQ(fixture->send(std::string("stacking ") + c.stacking), "ok");
        std::string path;
        EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), c.front) << c.stacking;
        Point point;
        point.h = 350;
        point.v = 50;
        EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), c.ownerAt350) << c.stacking;
        point.h = 600;
        point.v = 400;
        EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), "") << c.stacking;
    }
}

TEST_F(X11Session, SelectionsGiveCountsItemsAndBoundedReads)
{
    CYNX2X11Pasteboard board;
    const int64_t start = board.changeCount(CYNX2Pasteboard::General);
    const std::string text(600, 't');
    ASSERT_EQ(fixture->send("own CLIPBOARD UTF8_STRING=" + file("text", text) + " STRING=" + file("latin", "caf\xE9")),
              "ok");
    ASSERT_TRUE(changedPast(board, CYNX2Pasteboard::General, start));
    std::vector<CYNX2PasteboardItem> items;
    ASSERT_TRUE(board.items(CYNX2Pasteboard::General, items));
    ASSERT_EQ(items.size(), 1u);
    std::vector<std::string> types;
    for (const auto &flavor : items[0])
        types.push_back(flavor.type);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"public.plain-text", "public.utf8-plain-text"}));
    std::string data;
    ASSERT_TRUE(board.flavorData(CYNX2Pasteboard::General, 0, "public.utf8-plain-text", data));
    EXPECT_EQ(data, text);

    int64_t count = board.changeCount(CYNX2Pasteboard::General);
    ASSERT_EQ(fixture->send("own CLIPBOARD text/uri-list=" +
                            file("uris", "file:///home/alice/a%20b.txt\r\nfile:///home/alice/c\r\nfile:///d\r\n")),
              "ok");
    ASSERT_TRUE(changedPast(board, CYNX2Pasteboard::General, count));
    ASSERT_TRUE(board.items(CYNX2Pasteboard::General, items));
    EXPECT_EQ(items.size(), 3u);
    std::vector<std::string> names;
    ASSERT_TRUE(board.fileNames(CYNX2Pasteboard::General, names));
    EXPECT_EQ(names, (std::vector<std::string>{"/home/alice/a%20b.txt", "/home/alice/c", "/d"}));

    // An owner that never answers costs one time-out, not the reader.
    count = board.changeCount(CYNX2Pasteboard::General);
    ASSERT_EQ(fixture->send("stall CLIPBOARD"), "ok");
    ASSERT_TRUE(changedPast(board, CYNX2Pasteboard::General, count));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(board.items(CYNX2Pasteboard::General, items));
    EXPECT_TRUE(items.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(CYNX2X11Pasteboard::REPLY_TIMEOUT_MS + 2000));
}

TEST_F(X11Session, TargetsPastTheCapAndMalformedRepliesEndOnlyThatRead)
{
    CYNX2X11Pasteboard board;
    const std::string text = file("text", "copied");
    const std::string fillersBelow = std::to_string(CYNX2X11Pasteboard::MAX_TARGETS - 2); // TARGETS comes first
    const std::string fillersAt = std::to_string(CYNX2X11Pasteboard::MAX_TARGETS - 1);
    struct Case
    {
        const char *name;
        std::string command;
        bool seen; // UTF8_STRING offered and readable
    };
    const Case cases[] = {
        {"the last target within the cap", "many CLIPBOARD " + fillersBelow + " UTF8_STRING=" + text, true},
        {"the first target past the cap", "many CLIPBOARD " + fillersAt + " UTF8_STRING=" + text, false},
        {"atoms the server does not know", "forge CLIPBOARD badatoms UTF8_STRING=" + text, true},
        {"the list sent as text", "forge CLIPBOARD string UTF8_STRING=" + text, false},
        {"a property never stored", "forge CLIPBOARD noproperty UTF8_STRING=" + text, false},
        {"a sound owner afterwards", "own CLIPBOARD UTF8_STRING=" + text, true},
    };
    for (const Case &c : cases) {
        const int64_t count = board.changeCount(CYNX2Pasteboard::General);
        ASSERT_EQ(fixture->send(c.command), "ok") << c.name;
        ASSERT_TRUE(changedPast(board, CYNX2Pasteboard::General, count)) << c.name;
        std::vector<CYNX2PasteboardItem> items;
        ASSERT_TRUE(board.items(CYNX2Pasteboard::General, items)) << c.name;
        std::vector<std::string> types;
        for (const auto &item : items)
            for (const auto &flavor : item)
                types.push_back(flavor.type);
        EXPECT_EQ(types, c.seen ? std::vector<std::string>{"public.utf8-plain-text"} : std::vector<std::string>{})
            << c.name;
        std::string data;
        EXPECT_EQ(board.flavorData(CYNX2Pasteboard::General, 0, "public.utf8-plain-text", data), c.seen) << c.name;
        EXPECT_EQ(data, c.seen ? "copied" : "") << c.name;
    }
}

TEST_F(X11Session, AServerThatGoesAwayLeavesTheReadersEmptyHandedButRunning)
{
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(fixture->send("window a Report_A Editor " + pid + " normal 10 10 200 200"), "ok");
    ASSERT_EQ(fixture->send("own CLIPBOARD UTF8_STRING=" + file("text", "copied")), "ok");
    CYNX2X11Pasteboard board;
    ASSERT_EQ(board.changeCount(CYNX2Pasteboard::General), 1);

    // A logger thread with its own connection, open across the loss and
    // ended after it, when its connection is dropped.
    std::promise<void> gone;
    std::promise<std::string> before, after;
    std::thread logger([&] {
        std::string path;
        before.set_value(CZQSystemGUIX::findTopMostWindow(path));
        gone.get_future().wait();
        after.set_value(CZQSystemGUIX::findTopMostWindow(path));
    });
    EXPECT_EQ(before.get_future().get(), "Report A");

    fixture.reset();
    server.stop();
    gone.set_value();
    EXPECT_EQ(after.get_future().get(), "");
    logger.join();

    std::string path;
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "");
    std::vector<CYNX2PasteboardItem> items;
    std::string data;
    double x = 0, y = 0;
    for (int round = 0; round < 2; ++round) { // the loss found, then remembered
        EXPECT_LE(board.changeCount(CYNX2Pasteboard::General), 1) << round; // no change to read
        EXPECT_FALSE(board.items(CYNX2Pasteboard::General, items)) << round;
        EXPECT_FALSE(board.flavorData(CYNX2Pasteboard::General, 0, "public.utf8-plain-text", data)) << round;
        EXPECT_FALSE(board.pointer(x, y)) << round;
        EXPECT_FALSE(board.buttonsPressed()) << round;
    }
}

TEST_F(X11Session, IncrementalTransfersAreReadWholeUpToTheCapAndAStalledOneIsNotWaitedOnForLong)
{
    CYNX2X11Pasteboard board;
    std::string text(3 * 1024 * 1024 + 17, 'x');
    for (size_t i = 0; i < text.size(); i += 4096)
        text[i] = static_cast<char>('a' + (i / 4096) % 26); // a misplaced chunk shows
    const std::string big = file("big", text);
    const std::string overCap = file("over", std::string(CYNX2X11Pasteboard::MAX_TRANSFER_BYTES + 1, 'o'));
    struct Case {
        const char *name;
        std::string command; // after "incr CLIPBOARD "
        bool read;
        const std::string *expected;
        bool stalls = false;
    };
    // The cap's case goes last: the refused owner goes on sending its chunks.
    const Case cases[] = {
        {"in 64 KiB chunks", "65536 0 UTF8_STRING=" + big, true, &text},
        {"stalled after two chunks", "65536 2 UTF8_STRING=" + big, false, nullptr, true},
        {"one byte over the cap", "1048576 0 UTF8_STRING=" + overCap, false, nullptr},
    };
    for (const Case &c : cases) {
        const int64_t count = board.changeCount(CYNX2Pasteboard::General);
        ASSERT_EQ(fixture->send("incr CLIPBOARD " + c.command), "ok") << c.name;
        ASSERT_TRUE(changedPast(board, CYNX2Pasteboard::General, count)) << c.name;
        std::vector<CYNX2PasteboardItem> items;
        ASSERT_TRUE(board.items(CYNX2Pasteboard::General, items)) << c.name;
        ASSERT_EQ(items.size(), 1u) << c.name;
        std::string data;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(board.flavorData(CYNX2Pasteboard::General, 0, "public.utf8-plain-text", data), c.read) << c.name;
        if (c.expected) {
            EXPECT_TRUE(data == *c.expected) << c.name << ": " << data.size() << " bytes";
        }
        if (c.stalls) {
            EXPECT_LT(std::chrono::steady_clock::now() - before,
                      std::chrono::milliseconds(CYNX2X11Pasteboard::REPLY_TIMEOUT_MS + 3000))
                << c.name;
        }
    }
}

TEST_F(X11Session, TheClipboardLoggerRecordsTheStartTextOnceAndAFinderDrop)
{
    CYNX2Settings::setCurrentHomeDir(root.home());
    CYNX2ClipboardFilesX::resetForTesting();
    CYNX2ClipboardFilesX::init();
    CYNX2ClipboardLogX::resetForTesting();
    ASSERT_EQ(fixture->send("own CLIPBOARD UTF8_STRING=" + file("text", "present at start")), "ok");
    CYNX2X11Pasteboard board; // opened after the copy, as at a program start
    CYNX2ClipboardLogX::setSource(&board);
    CYNX2ClipboardLogX *logger = CYNX2ClipboardLogX::getCYNX2ClipboardLogX();
    logger->run(nullptr);
    logger->run(nullptr);

    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(fixture->send("window f Documents Finder " + pid + " normal 0 0 400 400"), "ok");
    ASSERT_EQ(fixture->send("window e Notes Editor " + pid + " normal 500 0 400 400"), "ok");
    ASSERT_EQ(fixture->send("move 100 100"), "ok");
    const int64_t count = board.changeCount(CYNX2Pasteboard::Drag);
    ASSERT_EQ(fixture->send("own XdndSelection text/uri-list=" + file("drop", "file:///home/alice/x\nfile:///home/alice/y\n")),
              "ok");
    ASSERT_TRUE(changedPast(board, CYNX2Pasteboard::Drag, count));
    logger->run(nullptr);
    delete logger;
    CYNX2ClipboardLogX::setSource(nullptr);

    std::vector<std::string> lines = recordsOf(maker, "ynx2_operation_clipboards");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("clip_type=String|clip_size=16|clip_data=present at start"), std::string::npos);
    const std::string dropped = TempSystemRoot::read(CYNX2ClipboardFilesX::getDataFileName(COPY_BY_DD));
    EXPECT_NE(dropped.find("/home/alice/x"), std::string::npos);
    EXPECT_NE(dropped.find("/home/alice/y"), std::string::npos);
    CYNX2ClipboardFilesX::resetForTesting();
}

} // namespace
