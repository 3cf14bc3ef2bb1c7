#include "AssetTestRoot.h"
#include "BinaryPlistWriter.h"

#include "CYNX2ApplicationCollectorX.h"
#include "CYNX2FontCollectorX.h"
#include "CZQSAMCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>

using namespace asset_test;
namespace fs = std::filesystem;

namespace {

// Sets the Finder file type; false when the file system keeps no user
// attributes (the test then skips what needs them).
bool setFileType(const std::string &path, const char type[4])
{
    char info[32] = {};
    std::copy(type, type + 4, info);
    return ::setxattr(path.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) == 0;
}

// Records sorted, as the file system lists folders in no fixed order.
std::vector<Fields> sorted(std::vector<Fields> records)
{
    std::sort(records.begin(), records.end());
    return records;
}

} // namespace

TEST(FontCollector, KindsComeFromTheFileTypeFirstThenTheSuffix)
{
    const struct
    {
        const char *type;
        const char *name;
        const char *kind;
    } cases[] = {
        {"", "Foo.ttf", "Open Type"},      {"", "Foo.otf", "Open Type"},        {"", "Foo.ttc", "True Type"},
        {"", "Foo.dfont", "True Type"},    {"", "Foo.suit", "Font Suitcase"},   {"", "Foo.pfb", "PostScript Type 1"},
        {"", "Foo.pfa", "PostScript Type 1"}, {"", "Foo.TTF", ""},             {"", "Foo.txt", ""},
        {"sfnt", "Foo.otf", "Font Suitcase"}, {"FFIL", "x", "Font Suitcase"},   {"ffil", "x", "Font Suitcase"},
        {"tfil", "x", "Font Suitcase"},   {"LWFN", "x", "PostScript Type 1"},  {"OTTO", "x", "Open Type"},
        {"dfon", "x", "True Type"},       {"ttcf", "x", "True Type"},          {"TEXT", "Foo.ttf", "Open Type"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CYNX2FontCollectorX::fontTypeOf(c.type, c.name), c.kind) << c.type << " " << c.name;
}

TEST(FontCollector, WalkSkipsHiddenFoldersAndEntersSubFolders)
{
    TempSystemRoot root;
    root.write("/Library/Fonts/Arial.ttf", "x");
    root.write("/Library/Fonts/._Arial.ttf", "x");
    root.write("/Library/Fonts/Extra/Menlo.ttc", "x");
    root.write("/Library/Fonts/.hidden/Secret.otf", "x");
    root.write("/Library/Fonts/Bundle.font/Inner.pfb", "x");
    root.write("/Library/Fonts/readme.txt", "x");
    root.write("/Library/Fonts/Cafe\xcc\x81.otf", "x"); // decomposed e + acute
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2FontCollectorX fonts(&maker);
    fonts.iterate(std::vector<std::string>{root.path("/Library/Fonts"), root.path("/Missing")});
    const std::string base = root.path("/Library/Fonts/");
    EXPECT_EQ(sorted(Document::of(maker).records("ynx2_asset_fonts")),
              sorted({{{"name", "Arial.ttf"}, {"path", base + "Arial.ttf"}, {"type", "Open Type"}, {"serialkey", ""}},
                      {{"name", "._Arial.ttf"}, {"path", base + "._Arial.ttf"}, {"type", "Open Type"}, {"serialkey", ""}},
                      {{"name", "Menlo.ttc"}, {"path", base + "Extra/Menlo.ttc"}, {"type", "True Type"}, {"serialkey", ""}},
                      {{"name", "Inner.pfb"}, {"path", base + "Bundle.font/Inner.pfb"}, {"type", "PostScript Type 1"},
                       {"serialkey", ""}},
                      {{"name", "Caf\xc3\xa9.otf"}, {"path", base + "Cafe\xcc\x81.otf"}, {"type", "Open Type"},
                       {"serialkey", ""}}}));
}

TEST(FontCollector, TheFinderTypeWinsOverTheSuffix)
{
    TempSystemRoot root;
    const std::string font = root.write("/Library/Fonts/Foo.otf", "x");
    if (!setFileType(font, "sfnt"))
        GTEST_SKIP() << "no user attributes on this file system";
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2FontCollectorX fonts(&maker);
    fonts.iterate(root.path("/Library/Fonts"));
    const auto records = Document::of(maker).records("ynx2_asset_fonts");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][2].second, "Font Suitcase");
}

TEST(ApplicationCollector, BundlesAreRecordedAndNotEnteredWithVersionAndSerial)
{
    TempSystemRoot root;
    root.write("/Applications/Editor.app/Contents/Info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
               "<string>2.1.3</string></dict></plist>");
    root.write("/Applications/Editor.app/Contents/Helpers/Helper.app/Contents/Info.plist", "<plist/>");
    root.mkdir("/Applications/Utilities/Terminal.app");
    root.mkdir("/Applications/Odd.APP/Inside.app");
    root.mkdir("/Applications/.Hidden.app");
    root.mkdir("/Applications/.hidden/Secret.app");
    root.write("/Applications/notes.txt", "x");
    // A bundle without a version: its creation date (UTC) as yyMMdd.
    const std::string noVersion = root.mkdir("/Applications/My.application.app");

    CZQSAMCollector sam;
    CZQSAMInfo suite;
    suite.productName = "Adobe Creative Suite";
    suite.serial = "1111-2222-3333-4444-5555-6666";
    suite.appendApplication("Terminal");
    sam.appendSAMInfo(suite);
    CZQSAMInfo second = suite;
    second.productName = "Second";
    sam.appendSAMInfo(second);

    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX applications(sam, &maker);
    applications.iterate(root.path("/Applications/"));

    struct statx info{};
    ASSERT_EQ(::statx(AT_FDCWD, noVersion.c_str(), 0, STATX_BTIME | STATX_MTIME, &info), 0);
    const time_t created = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
    struct tm utc{};
    gmtime_r(&created, &utc);
    char date[40];
    std::snprintf(date, sizeof date, "%02d%02d%02d", utc.tm_year % 100, utc.tm_mon + 1, utc.tm_mday);

    const std::string base = root.path("/Applications/");
    EXPECT_EQ(sorted(Document::of(maker).records("ynx2_asset_applications")),
              sorted({{{"name", "Editor.app"}, {"version", "2.1.3"}, {"path", base + "Editor.app"},
                       {"serialkey", ""}, {"productname", ""}},
                      {{"name", "Terminal.app"}, {"version", date}, {"path", base + "Utilities/Terminal.app"},
                       {"serialkey", "1111-2222-3333-4444-5555-6666"}, {"productname", "Adobe Creative Suite"}},
                      {{"name", "Inside.app"}, {"version", date}, {"path", base + "Odd.APP/Inside.app"},
                       {"serialkey", ""}, {"productname", ""}},
                      {{"name", "My.application.app"}, {"version", date}, {"path", base + "My.application.app"},
                       {"serialkey", ""}, {"productname", ""}}}))
        << "versions of bundles made today: " << date;
    EXPECT_EQ(CYNX2ApplicationCollectorX::lookupName("Editor.app"), "Editor");
    EXPECT_EQ(CYNX2ApplicationCollectorX::lookupName("Editor"), "Editor");
    EXPECT_EQ(CYNX2ApplicationCollectorX::lookupName("My.application"), "My");
}

TEST(ApplicationCollector, SingleFileApplicationsNeedTheirFinderType)
{
    TempSystemRoot root;
    const std::string tool = root.write("/Applications/Tool", "x");
    root.write("/Applications/Other", "x");
    if (!setFileType(tool, "APPL"))
        GTEST_SKIP() << "no user attributes on this file system";
    // 15 February 2014 UTC as its date (no birth time can be set: the
    // modification time stands in where the file system has none).
    CZQSAMCollector sam;
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX applications(sam, &maker);
    applications.iterate(root.path("/Applications"));
    const auto records = Document::of(maker).records("ynx2_asset_applications");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][0].second, "Tool");
    EXPECT_EQ(records[0][2].second, root.path("/Applications/Tool"));
}

TEST(ApplicationCollector, InstalledPackagesOfTheDpkgDatabase)
{
    TempSystemRoot root;
    root.write("/var/lib/dpkg/status", "Package: bash\nStatus: install ok installed\nVersion: 5.2.15-2+b2\n"
                                       "Description: GNU Bourne Again SHell\n continued line\n\n"
                                       "Package: removed-tool\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
                                       "Package: zlib1g\r\nStatus: install ok installed\r\nVersion: 1:1.2.13\r\n");
    CZQSAMCollector sam;
    CZQSAMInfo suite;
    suite.productName = "Shell Suite";
    suite.serial = "s";
    suite.appendApplication("bash");
    sam.appendSAMInfo(suite);
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX(sam, &maker).storeInstalledPackages();
    EXPECT_EQ(Document::of(maker).records("ynx2_asset_applications"),
              (std::vector<Fields>{{{"name", "bash"}, {"version", "5.2.15-2+b2"}, {"path", ""}, {"serialkey", "s"},
                                    {"productname", "Shell Suite"}},
                                   {{"name", "zlib1g"}, {"version", "1:1.2.13"}, {"path", ""}, {"serialkey", ""},
                                    {"productname", ""}}}));
}

TEST(LocalVolumeWalk, EveryLocalVolumeIsWalkedUnderItsNameAndStaysOnIt)
{
    TempSystemRoot root;
    root.write("/proc/self/mountinfo", "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                       "25 22 0:45 / /mnt/share rw - nfs4 server:/export rw\n");
    root.write("/Library/Fonts/Root.ttf", "x");
    root.write("/mnt/share/Share.ttf", "x"); // same file system here, but not a block device mount
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2FontCollectorX fonts(&maker);
    fonts.iterate(std::string());
    std::vector<std::string> paths;
    for (const Fields &record : Document::of(maker).records("ynx2_asset_fonts"))
        paths.push_back(record[1].second);
    std::sort(paths.begin(), paths.end());
    // The root volume is named "/", so its walk paths begin "//".
    EXPECT_EQ(paths, (std::vector<std::string>{"//Library/Fonts/Root.ttf", "//mnt/share/Share.ttf"}));
}

TEST(ApplicationCollector, ABinaryInfoPlistGivesItsVersionAndABrokenOneIsLoggedByName)
{
    AssetTestRoot root;
    CZQPropertyListX info = CZQPropertyListX::dictionary();
    info.set("CFBundleIdentifier", CZQPropertyListX::string("com.example.Viewer"));
    info.set("CFBundleShortVersionString", CZQPropertyListX::string("4.0.2"));
    root.write("/Applications/Viewer.app/Contents/Info.plist", BinaryPlistWriter::fromModel(info));
    // An array that holds itself.
    BinaryPlistWriter cyclic;
    cyclic.array({0});
    const std::string broken = root.write("/Applications/Broken.app/Contents/Info.plist", cyclic.finish());

    CZQSAMCollector sam;
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX applications(sam, &maker);
    applications.iterate(root.path("/Applications/"));
    std::map<std::string, std::string> versions;
    for (const auto &record : Document::of(maker).records("ynx2_asset_applications"))
        versions[record[0].second] = record[1].second;
    EXPECT_EQ(versions["Viewer.app"], "4.0.2");
    EXPECT_EQ(versions["Broken.app"].size(), 6u) << "its creation date stands in";
    EXPECT_NE(root.agentLog().find("[Asset] \"" + broken + "\" unreadable: a cycle."), std::string::npos)
        << root.agentLog();
}

namespace {

void setModified(const std::string &path, time_t when)
{
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const char *value) : mName(name)
    {
        if (const char *old = std::getenv(name))
            mOld = old;
        mHad = std::getenv(name) != nullptr;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (mHad)
            ::setenv(mName, mOld.c_str(), 1);
        else
            ::unsetenv(mName);
    }

private:
    const char *mName;
    std::string mOld;
    bool mHad = false;
};

constexpr time_t k15Feb2014 = 1392465600; // 2014-02-15 12:00 UTC

} // namespace

TEST(ApplicationCollector, APackageWithoutVersionGivesItsInstallationDate)
{
    TempSystemRoot root;
    root.write("/var/lib/dpkg/status", "Package: libfoo1\nStatus: install ok installed\n\n"
                                       "Package: plain\nStatus: install ok installed\n\n"
                                       "Package: never-listed\nStatus: install ok installed\n\n"
                                       "Status: install ok installed\nVersion: 1\n\n" // no name
                                       "garbage line\n\x01\x02\n");
    setModified(root.write("/var/lib/dpkg/info/libfoo1:amd64.list", "/usr/lib/libfoo.so.1\n"), k15Feb2014);
    setModified(root.write("/var/lib/dpkg/info/plain.list", "/usr/bin/plain\n"), k15Feb2014 + 86400);
    CZQSAMCollector sam;
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX(sam, &maker).storeInstalledPackages();
    std::vector<std::pair<std::string, std::string>> got;
    for (const Fields &record : Document::of(maker).records("ynx2_asset_applications"))
        got.emplace_back(record[0].second, record[1].second);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"libfoo1", "140215"}, {"plain", "140216"}, {"never-listed", ""}}));
}

TEST(ApplicationCollector, DesktopApplicationsOfTheDataFoldersInPrecedenceOrder)
{
    TempSystemRoot root;
    ScopedEnv dirs("XDG_DATA_DIRS", "/opt/share/:relative/share:/usr/share:/opt/share");
    EXPECT_EQ(CYNX2ApplicationCollectorX::desktopEntryFolders(),
              (std::vector<std::string>{"/opt/share/applications", "/usr/share/applications"}));

    setModified(root.write("/opt/share/applications/editor.desktop",
                           "# comment\n[Desktop Entry]\nVersion=1.0\nType=Application\nName=Editor\n"
                           "Name[de]=Bearbeiter\nExec=\"/opt/editor/my editor\" %F\n"
                           "[Desktop Action new]\nName=New Window\nExec=/bin/false\n"),
                k15Feb2014);
    root.write("/usr/share/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Old Editor\nExec=old\n");
    root.write("/usr/share/applications/kde/konsole.desktop",
               "[Desktop Entry]\r\nType = Application\r\nName= Konsole\r\nExec=konsole --new-tab\r\n");
    root.write("/usr/share/applications/hidden.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    root.write("/usr/share/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Home Page\nURL=x\n");
    root.write("/usr/share/applications/garbage.desktop", std::string("\x7f\x45LF\0\0=\n[", 9));
    root.write("/usr/share/applications/README", "[Desktop Entry]\nType=Application\nName=Not an entry\n");
    root.write("/var/lib/dpkg/status", "Package: konsole\nStatus: install ok installed\nVersion: 4:22.12.3-1\n");
    root.write("/var/lib/dpkg/info/konsole:amd64.list", "/usr/bin/konsole\n/usr/share/applications/kde/konsole.desktop\n");

    CZQSAMCollector sam;
    CZQSAMInfo suite;
    suite.productName = "Editor Suite";
    suite.serial = "e";
    suite.appendApplication("Editor");
    sam.appendSAMInfo(suite);
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX(sam, &maker).storeDesktopApplications();
    EXPECT_EQ(Document::of(maker).records("ynx2_asset_applications"),
              (std::vector<Fields>{{{"name", "Editor"}, {"version", "140215"}, {"path", "/opt/editor/my editor"},
                                    {"serialkey", "e"}, {"productname", "Editor Suite"}},
                                   {{"name", "Konsole"}, {"version", "4:22.12.3-1"}, {"path", "konsole"},
                                    {"serialkey", ""}, {"productname", ""}}}));
}

TEST(ApplicationCollector, ThisMachinesInstalledPackagesAreListed)
{
    if (std::getenv("VELMO_SYSTEM_ROOT") || !fs::exists("/var/lib/dpkg/status"))
        GTEST_SKIP() << "no dpkg database on this machine";
    CZQSAMCollector sam;
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2ApplicationCollectorX(sam, &maker).storeInstalledPackages();
    bool dpkg = false;
    for (const Fields &record : Document::of(maker).records("ynx2_asset_applications"))
        dpkg = dpkg || (record[0].second == "dpkg" && !record[1].second.empty());
    EXPECT_TRUE(dpkg) << "dpkg itself is installed wherever its database is";
}
