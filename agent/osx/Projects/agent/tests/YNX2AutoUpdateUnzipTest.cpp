#include "UpdatePackages.h"
#include "YNX2AutoUpdateUnzip.h"
#include "YNX2AutoUpdateUtil.h"

#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using manager_server::makeZip;
using manager_server::ZipEntry;

namespace {

// Every path below `top`, relative to it.
std::set<std::string> tree(const std::string &top)
{
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(top))
        names.insert(fs::relative(entry.path(), top).string());
    return names;
}

class Unzip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mUpdate = mDir.path() + "/update";
        fs::create_directories(mUpdate);
        mZip = mUpdate + "/updateData.zip";
    }
    void unpack(const std::string &bytes)
    {
        writeFile(mZip, bytes);
        YNX2AutoUpdateUnzip::doDecompress(mZip);
    }
    TestTempDir mDir;
    std::string mUpdate;
    std::string mZip;
};

TEST(YNX2AutoUpdateUtil, MakeSpecifiedPath)
{
    struct Case
    {
        const char *base, *name;
        bool baseIsFile;
        const char *out;
    };
    const Case cases[] = {
        {"/var/spool/update", "a/b", false, "/var/spool/update/a/b"},
        {"/var/spool/update/updateData.zip", "a/b", true, "/var/spool/update/a/b"},
        {"/updateData.zip", "x", true, "/x"},
        {"updateData.zip", "x", true, ""},
    };
    for (const Case &c : cases) {
        std::string out = "stale";
        EXPECT_EQ(YNX2AutoUpdateUtil::makeSpecifiedPath(c.base, c.name, out, c.baseIsFile), *c.out != '\0');
        EXPECT_EQ(out, c.out) << c.base << " + " << c.name;
    }
}

TEST(YNX2AutoUpdateUnzip, NameRule)
{
    for (const char *good : {"updateData/updater64", "a", "a/b/", "a..b", "..a/b", "./x"})
        EXPECT_TRUE(YNX2AutoUpdateUnzip::isAcceptableName(good)) << good;
    for (const char *bad : {"", "/abs", "../x", "a/../../x", "a/..", "..", "a/../b"})
        EXPECT_FALSE(YNX2AutoUpdateUnzip::isAcceptableName(bad)) << bad;
    EXPECT_FALSE(YNX2AutoUpdateUnzip::isAcceptableName(std::string("a\0/../x", 7)));
}

TEST_F(Unzip, ExtractsEveryEntryNextToTheArchiveAndReplacesEarlierFiles)
{
    unpack(makeZip({{"updateData/", ""}, {"updateData/updater64", "program"}, {"readme", "hello"}}));
    EXPECT_EQ(readFile(mUpdate + "/updateData/updater64"), "program");
    EXPECT_EQ(readFile(mUpdate + "/readme"), "hello");

    // A second package with the same entry replaces the file, even when the
    // old one is a link pointing elsewhere.
    fs::remove(mUpdate + "/readme");
    fs::create_symlink(mDir.path() + "/victim", mUpdate + "/readme");
    writeFile(mDir.path() + "/victim", "untouched");
    unpack(makeZip({{"updateData/", ""}, {"updateData/updater64", "second"}, {"readme", "again"}}));
    EXPECT_EQ(readFile(mUpdate + "/updateData/updater64"), "second");
    EXPECT_EQ(readFile(mUpdate + "/readme"), "again");
    EXPECT_FALSE(fs::is_symlink(mUpdate + "/readme"));
    EXPECT_EQ(readFile(mDir.path() + "/victim"), "untouched");
}

TEST_F(Unzip, AFileBeforeItsDirectoryIsSkippedAndTheDirectoryStillMade)
{
    unpack(makeZip({{"dir/file", "x"}, {"dir/", ""}, {"after", "y"}}));
    EXPECT_TRUE(fs::is_directory(mUpdate + "/dir"));
    EXPECT_FALSE(fs::exists(mUpdate + "/dir/file"));
    EXPECT_EQ(readFile(mUpdate + "/after"), "y") << "the extraction went on";
}

TEST_F(Unzip, HostileNamesEndTheExtractionAndWriteNothingOutside)
{
    const std::vector<std::vector<ZipEntry>> cases = {
        {{"first", "1"}, {"../x", "outside"}, {"later", "2"}},
        {{"first", "1"}, {"/tmp/abs-" + std::to_string(::getpid()), "outside"}, {"later", "2"}},
        {{"first", "1"}, {"sub/../../x", "outside"}, {"later", "2"}},
    };
    for (const auto &entries : cases) {
        fs::remove_all(mUpdate);
        fs::create_directories(mUpdate);
        const std::set<std::string> before = tree(mDir.path());
        unpack(makeZip(entries));
        std::set<std::string> after = tree(mDir.path());
        EXPECT_EQ(after.count("update/first"), 1u) << entries[1].name << ": entries before it stay";
        after.erase("update/first");
        after.erase("update/updateData.zip");
        EXPECT_EQ(after, before) << entries[1].name << ": nothing else written";
        EXPECT_FALSE(fs::exists("/tmp/abs-" + std::to_string(::getpid())));
    }
}

TEST_F(Unzip, ANameLongerThanTheBufferIsRefusedNotCut)
{
    // Five folders of 120 characters: cut to the buffer, the name would be a
    // file of 27 characters in the fourth folder.
    const std::string part(120, 'd');
    std::vector<ZipEntry> entries;
    std::string dir;
    for (int i = 0; i < 4; ++i) {
        dir += part + "/";
        entries.push_back({dir, ""});
    }
    const std::string longName = dir + part;
    ASSERT_GT(longName.size(), YNX2AutoUpdateUnzip::NAME_BUFFER);
    const std::string cut = longName.substr(0, YNX2AutoUpdateUnzip::NAME_BUFFER - 1);
    entries.push_back({longName, "cut"});
    entries.push_back({"later", "2"});
    unpack(makeZip(entries));
    EXPECT_TRUE(fs::is_directory(mUpdate + "/" + dir));
    EXPECT_FALSE(fs::exists(mUpdate + "/" + cut));
    EXPECT_FALSE(fs::exists(mUpdate + "/" + longName));
    EXPECT_FALSE(fs::exists(mUpdate + "/later")) << "the refusal ends the extraction";
}

TEST_F(Unzip, TruncatedOrDamagedArchivesStopWhereTheyBreak)
{
    const std::string program(200000, 'p');
    // Cut in half: the central directory is gone, nothing opens.
    unpack(manager_server::makeUpdatePackage("truncated", program));
    EXPECT_EQ(tree(mUpdate), (std::set<std::string>{"updateData.zip"}));

    // Damaged data of the first file: its check fails and the next entry is
    // never reached.
    std::string noisy(200000, '\0');
    uint32_t seed = 12345;
    for (char &c : noisy) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    std::string bytes = makeZip({{"big", noisy}, {"next", "n"}});
    const size_t at = bytes.find("big") + 100000;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    bytes[at + 1] = static_cast<char>(bytes[at + 1] ^ 0x55);
    unpack(bytes);
    EXPECT_FALSE(fs::exists(mUpdate + "/next"));
}

TEST_F(Unzip, AnEmptyPathOrMissingArchiveDoesNothing)
{
    YNX2AutoUpdateUnzip::doDecompress("");
    YNX2AutoUpdateUnzip::doDecompress(mUpdate + "/missing.zip");
    EXPECT_TRUE(tree(mUpdate).empty());
}

TEST_F(Unzip, AnEntryThroughALinkedFolderIsSkippedAndNothingLandsOutside)
{
    const std::string outside = mDir.path() + "/outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, mUpdate + "/link");
    writeFile(mUpdate + "/plain", "a file, not a folder");
    unpack(makeZip({{"link/through", "x"}, {"link/made/", ""}, {"plain/under", "z"}, {"after", "w"}}));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(mUpdate + "/plain"), "a file, not a folder");
    EXPECT_EQ(readFile(mUpdate + "/after"), "w") << "a skipped entry lets the extraction go on";
}

} // namespace
