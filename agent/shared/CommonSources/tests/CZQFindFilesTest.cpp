#include "CZQFSItemX.h"
#include "CZQFindDirectories.h"
#include "CZQFindFiles.h"
#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/xattr.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> sorted(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// A spool directory as the daemon finds it: finished files, one still being
// written under its hidden name, and a sub-directory.
void makeSpool(const std::string &dir)
{
    fs::create_directories(dir + "/marge");
    writeFile(dir + "/operation240506091500007.log", "x");
    writeFile(dir + "/.operation240506091500008.log", "x");
    writeFile(dir + "/assets240506091500000.log", "x");
    writeFile(dir + "/marge/operation240506091500009.log", "x");
}

class SystemRootGuard
{
public:
    explicit SystemRootGuard(const std::string &root) { setenv("VELMO_SYSTEM_ROOT", root.c_str(), 1); }
    ~SystemRootGuard() { unsetenv("VELMO_SYSTEM_ROOT"); }
};

} // namespace

TEST(CZQFindFiles, MatchesVisibleFilesOneLevel)
{
    TestTempDir tmp;
    const std::string spool = tmp.file("spool");
    makeSpool(spool);
    struct Case {
        const char *pattern;
        bool fullPath;
        bool anywhere;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"operation", true, false, {spool + "/operation240506091500007.log"}},
        {"091500", true, true, {spool + "/assets240506091500000.log", spool + "/operation240506091500007.log"}},
        {"091500", true, false, {}},
        {"*", false, false, {"assets240506091500000.log", "operation240506091500007.log"}},
        {"", false, false, {"assets240506091500000.log", "operation240506091500007.log"}},
    };
    for (const Case &c : cases) {
        CZQFindFiles finder(c.pattern, c.fullPath, c.anywhere);
        finder.iterate(spool); // no trailing separator: one is added
        EXPECT_EQ(sorted(finder.getList()), c.expected) << c.pattern;
        EXPECT_TRUE(finder.getPathStack().empty());
    }
}

TEST(CZQFindFiles, ResultsAccumulateAcrossWalks)
{
    TestTempDir tmp;
    fs::create_directories(tmp.file("a"));
    fs::create_directories(tmp.file("b"));
    writeFile(tmp.file("a/one.log"), "x");
    writeFile(tmp.file("b/two.log"), "x");
    CZQFindFiles finder("*");
    finder.iterate(std::vector<std::string>{tmp.file("a/"), tmp.file("b")});
    finder.iterate(tmp.file("missing")); // contributes nothing
    EXPECT_EQ(finder.getList(), (std::vector<std::string>{tmp.file("a/one.log"), tmp.file("b/two.log")}));
}

TEST(CZQFindDirectories, ListsVisibleDirectoriesWithoutTrailingSeparator)
{
    TestTempDir tmp;
    const std::string users = tmp.file("Users");
    for (const char *name : {"alice", "Shared", ".hidden", "bob"})
        fs::create_directories(users + "/" + name + "/inner");
    writeFile(users + "/.localized", "");
    writeFile(users + "/afile", "");
    fs::create_directory_symlink(users + "/alice", users + "/alink"); // a link is not a directory

    CZQFindDirectories all;
    all.iterate(users + "/");
    EXPECT_EQ(sorted(all.getList()), (std::vector<std::string>{users + "/Shared", users + "/alice", users + "/bob"}));

    CZQFindDirectories prefixed("a");
    prefixed.iterate(users);
    EXPECT_EQ(prefixed.getList(), std::vector<std::string>{users + "/alice"});
}

TEST(CZQDirectoryIterator, DividesPathsKeepingTheLeadingSeparator)
{
    struct Case {
        const char *path;
        std::vector<std::string> stack;
    };
    const Case cases[] = {
        {"/Users/alice/", {"/Users", "alice"}},
        {"Volume A/tmp/", {"Volume A", "tmp"}},
        {"/", {"/"}},
    };
    for (const Case &c : cases) {
        CZQFindFiles walker;
        walker.dividePath(c.path);
        EXPECT_EQ(walker.getPathStack(), c.stack) << c.path;
    }
}

TEST(CZQDirectoryIteratorX, RelativePathsAndWholeWalkUseTheVolumesUnderTheSystemRoot)
{
    TestTempDir tmp;
    SystemRootGuard root(tmp.path());
    fs::create_directories(tmp.file("Volumes/Volume A/Users/carol"));
    fs::create_directories(tmp.file("Volumes/Data/Applications"));
    writeFile(tmp.file("Volumes/Volume A/Users/notes.txt"), "x");
    writeFile(tmp.file("Volumes/Data/readme"), "x");
    writeFile(tmp.file("Volumes/Data/.DS_Store"), "x");

    CZQFindDirectories directories;
    directories.iterate("Volume A/Users");
    EXPECT_EQ(directories.getList(), std::vector<std::string>{"Volume A/Users/carol"});

    CZQFindFiles files("*");
    files.iterate("Volume A/Users");
    EXPECT_EQ(files.getList(), std::vector<std::string>{"Volume A/Users/notes.txt"});

    // An empty start path walks each volume's root, paths starting with its name.
    CZQFindFiles volumeFiles("*");
    volumeFiles.iterate("");
    EXPECT_EQ(volumeFiles.getList(), std::vector<std::string>{"Data/readme"});
    CZQFindDirectories volumeDirs;
    volumeDirs.iterate("");
    EXPECT_EQ(sorted(volumeDirs.getList()), (std::vector<std::string>{"Data/Applications", "Volume A/Users"}));
}

namespace {

// Walks everything below the start, as the asset collectors do, and records
// what each file item reports.
class RecursiveWalker : public CZQDirectoryIteratorX
{
public:
    void fileJob(CZQFSItem *item) override
    {
        auto *entry = static_cast<CZQFSItemX *>(item);
        seen.push_back(item->getPath() + item->getName() + (entry->getFileType().empty() ? "" : ":" + entry->getFileType()));
        EXPECT_EQ(entry->getRefPath().substr(entry->getRefPath().size() - item->getName().size()), item->getName());
        EXPECT_GT(entry->getCreationDate(), 0);
        EXPECT_GT(entry->getModificationDate(), 0);
    }
    void directoryJob(CZQFSItem *item) override
    {
        EXPECT_TRUE(static_cast<CZQFSItemX *>(item)->isDirectory());
        if (item->isVisible())
            iterateThisDir(item);
    }
    std::vector<std::string> seen;
};

} // namespace

TEST(CZQDirectoryIteratorX, DescendsThroughIterateThisDir)
{
    TestTempDir tmp;
    fs::create_directories(tmp.file("top/Mail.app/Contents"));
    fs::create_directories(tmp.file("top/.hidden"));
    writeFile(tmp.file("top/Mail.app/Contents/Info.plist"), "x");
    writeFile(tmp.file("top/.hidden/secret"), "x");
    writeFile(tmp.file("top/Tool"), "x");
    // Finder information copied from a Mac: file type APPL (where the file
    // system keeps user extended attributes).
    const char finderInfo[32] = {'A', 'P', 'P', 'L', 'a', 'b', 'c', 'd'};
    const bool typed = setxattr(tmp.file("top/Tool").c_str(), "user.com.apple.FinderInfo", finderInfo,
                                sizeof finderInfo, 0) == 0;

    RecursiveWalker walker;
    walker.iterate(tmp.file("top"));
    const std::string top = tmp.file("top");
    // The hidden folder is not entered.
    EXPECT_EQ(sorted(walker.seen),
              (std::vector<std::string>{top + "/Mail.app/Contents/Info.plist", top + "/Tool" + (typed ? ":APPL" : "")}));
    EXPECT_TRUE(walker.getPathStack().empty());
}
