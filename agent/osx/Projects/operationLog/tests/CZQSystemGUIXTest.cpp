#include "CYNX2ActiveWindowLogX.h"
#include "CZQSystemGUIX.h"
#include "UserLoggerTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace oplog_test;

namespace {

CZQWindowInfo window(std::optional<std::string> name, std::optional<std::string> owner, int32_t pid = 0,
                     int64_t layer = 0, CZQWindowRect bounds = {0, 0, 100, 100})
{
    CZQWindowInfo info;
    info.layer = layer;
    info.name = std::move(name);
    info.ownerName = std::move(owner);
    info.ownerPid = pid;
    info.bounds = bounds;
    return info;
}

struct TopMostCase
{
    const char *what;
    CZQWindowInfo front; // passed over
};
void PrintTo(const TopMostCase &c, std::ostream *out) { *out << c.what; }

class TopMost : public ::testing::TestWithParam<TopMostCase>
{
};

TEST_P(TopMost, PassesOverWindowsThatAreNotOrdinary)
{
    FakeWindows windows;
    windows.paths[42] = "/Applications/Editor.app/Contents/MacOS/Editor";
    windows.list = {GetParam().front, window("Report", "Editor", 42)};
    std::string path = "untouched";
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "Report");
    EXPECT_EQ(path, "/Applications/Editor.app");
}

CZQWindowInfo withoutLayer()
{
    CZQWindowInfo info = window("Ghost", "Editor");
    info.layer.reset();
    return info;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TopMost,
    ::testing::Values(TopMostCase{"statusLayer", window("Clock", "SystemUIServer", 1, 25)},
                      TopMostCase{"item0", window("Item-0", "SystemUIServer")},
                      TopMostCase{"displaysExtra", window("DisplaysExtra", "SystemUIServer")},
                      TopMostCase{"ejectExtra", window("EjectExtra", "SystemUIServer")},
                      TopMostCase{"emptyName", window("", "Editor")},
                      TopMostCase{"noName", window(std::nullopt, "Editor")},
                      TopMostCase{"noOwner", window("Report", std::nullopt)},
                      TopMostCase{"emptyOwner", window("Report", "")},
                      TopMostCase{"windowServer", window("Desktop", "Window Server")},
                      TopMostCase{"dock", window("Dock", "Dock")},
                      TopMostCase{"notificationCenter", window("Banner", "通知センター")},
                      TopMostCase{"noLayer", withoutLayer()}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(TopMostWindow, NothingFoundLeavesThePathAndAnUntracedOwnerGivesAnEmptyOne)
{
    FakeWindows windows;
    std::string path = "kept";
    windows.list = {window("Dock", "Dock")};
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "");
    EXPECT_EQ(path, "kept");
    windows.available = false;
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "");
    EXPECT_EQ(path, "kept");

    windows.available = true;
    windows.paths[7] = "/usr/bin/xterm";
    windows.list = {window("Shell", "XTerm", 7)};
    EXPECT_EQ(CZQSystemGUIX::findTopMostWindow(path), "Shell");
    EXPECT_EQ(path, "");
}

TEST(BundlePath, IsTheInnermostAppFolderAboveTheExecutable)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/Applications/Editor.app/Contents/MacOS/Editor", "/Applications/Editor.app"},
        {"/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", "/A/Outer.app/Contents/Helpers/Inner.app"},
        {"/usr/bin/sleep", ""},
        {"/opt/.app/bin/x", ""},
        {"/opt/Tool.application/bin/x", ""},
        {"/Editor.app", ""},
        {"relative/Editor.app/Contents/MacOS/Editor", ""},
        {"", ""},
    };
    for (const auto &[exe, bundle] : cases)
        EXPECT_EQ(CZQSystemGUIX::bundlePathOf(exe), bundle) << exe;
}

TEST(OwnerUnderPoint, SkipsExceptionWindowsAndWindowsElsewhere)
{
    FakeWindows windows;
    const CZQWindowRect left{0, 0, 100, 100}, right{200, 0, 100, 100}, screen{0, 0, 1000, 1000};
    windows.list = {
        window("Mirror", "Editor", 0, 0, right),       // not under the point
        window("Icons", "Dock", 0, 0, left),           // a Dock window other than Magic Mirror
        window(std::nullopt, std::nullopt, 0, 0, left), // no owner
        window("Clock", "SystemUIServer", 0, 25, left), // status layer
        window("Desktop", "Window Server", 0, 0, screen),
        window("Files", "Finder", 0, 0, screen),
    };
    struct Case
    {
        int16_t h, v;
        const char *owner;
    };
    for (const Case &c : {Case{50, 50, "Finder"}, Case{250, 50, "Editor"}, Case{100, 50, "Finder"}}) {
        Point point;
        point.h = c.h;
        point.v = c.v;
        EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), c.owner) << c.h << "," << c.v;
    }

    windows.list = {window("Magic Mirror", "Dock", 0, 0, left), window("Files", "Finder", 0, 0, left)};
    Point point;
    point.h = 10;
    point.v = 10;
    EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), "Dock");

    windows.list = {window("Desktop", "Window Server", 0, 0, screen), window("Icons", "Dock", 0, 0, screen),
                    window(std::nullopt, std::nullopt, 0, 0, screen)};
    EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), "");
    windows.list = {window("Menu", "Window Server", 0, 0, screen)};
    EXPECT_EQ(CZQSystemGUIX::findOwnerProcess(point), "Window Server");
}

// --- the active-window logger on the same fake list ---

class ActiveWindow : public PublishedDocument
{
protected:
    void show(const char *title, pid_t pid)
    {
        windows.list = {window(title, "Owner", pid)};
        logger->run(nullptr);
    }
    void gap()
    {
        windows.list.clear();
        logger->run(nullptr);
    }
    std::vector<std::string> records() { return recordsOf(maker, "ynx2_operation_actwins"); }
    static std::string line(const std::string &title, const std::string &path)
    {
        return "WINDOW_SWITCH|collected=" + collectedAny + "|utc_diftime|win_title=" + title + "|app_path=" + path;
    }
    // Replaces each record's time with a marker so lines compare by content.
    std::vector<std::string> contents()
    {
        std::vector<std::string> lines = records();
        for (std::string &l : lines) {
            const size_t start = l.find("|collected=") + 11;
            l.replace(start, l.find('|', start) - start, collectedAny);
        }
        return lines;
    }

    static inline const std::string collectedAny = "*";
    FakeWindows windows;
    std::unique_ptr<CZQRunner> logger{CYNX2ActiveWindowLogX::newLogger()};
    const std::string editor = "/Applications/Editor.app", viewer = "/Applications/Viewer.app";

    void SetUp() override
    {
        PublishedDocument::SetUp();
        windows.paths[10] = editor + "/Contents/MacOS/Editor";
        windows.paths[20] = viewer + "/Contents/MacOS/Viewer";
    }
};

TEST_F(ActiveWindow, RecordsEachSwitchOfTitleOrOwnerAndNothingForAGap)
{
    show("A", 10);
    show("A", 10); // staying
    show("B", 10); // another window of the same application
    show("A", 10);
    show("A", 20); // same title, another application
    gap();
    show("A", 20); // same as before the gap
    show("Page 2", 20); // a title changing in front
    EXPECT_EQ(contents(), (std::vector<std::string>{line("A", editor), line("B", editor), line("A", editor),
                                                    line("A", viewer), line("Page 2", viewer)}));
}

TEST_F(ActiveWindow, AnUntracedOwnerIsRecordedWithAnEmptyPathAndTheLogHidesTheTitle)
{
    const size_t mark = TestLog::mark();
    show("Secret plans", 99);
    show("Secret plans", 99);
    EXPECT_EQ(contents(), (std::vector<std::string>{line("Secret plans", "")}));
    const std::string log = TestLog::since(mark);
    EXPECT_NE(log.find("[OperationLogU] Report active window"), std::string::npos);
    EXPECT_NE(log.find("12 bytes"), std::string::npos);
    EXPECT_EQ(log.find("Secret plans"), std::string::npos);
}

} // namespace
