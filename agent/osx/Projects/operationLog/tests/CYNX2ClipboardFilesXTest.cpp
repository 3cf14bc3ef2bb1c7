#include "CYNX2ClipboardFilesX.h"
#include "CYNX2SimpleXMLMaker.h"
#include "OplogTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace oplog_test;

namespace {

class Lists : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CYNX2ClipboardFilesX::resetForTesting();
        CYNX2Settings::setCurrentHomeDir(root.home());
        CYNX2ClipboardFilesX::init();
    }
    void TearDown() override { CYNX2ClipboardFilesX::resetForTesting(); }

    std::string cp() const { return root.agentDir() + "/cpFiles"; }
    std::string dd() const { return root.agentDir() + "/ddFiles"; }
    static bool exists(const std::string &path) { return std::filesystem::exists(path); }
    // Moves a list's modification time, as a write in another second would.
    static void touch(const std::string &path, time_t when)
    {
        timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    OplogRoot root;
};

using Paths = std::list<std::string>;

TEST_F(Lists, PathsFollowTheCurrentHomeAndAreEmptyWithoutOne)
{
    EXPECT_EQ(CYNX2ClipboardFilesX::getDataFileName(COPY_BY_CP), cp());
    EXPECT_EQ(CYNX2ClipboardFilesX::getDataFileName(COPY_BY_DD), dd());
    EXPECT_EQ(CYNX2ClipboardFilesX::getDataFileName(3), "");
    EXPECT_EQ(CYNX2ClipboardFilesX::getDataFileNames(), (Paths{dd(), cp()}));

    CYNX2Settings::setCurrentHomeDir("");
    EXPECT_EQ(CYNX2ClipboardFilesX::getDataFileName(COPY_BY_CP), "");
    CYNX2ClipboardFilesX::setCopiedFiles({"/a"}, COPY_BY_CP); // nowhere to write: nothing happens
    CYNX2ClipboardFilesX::init();
    EXPECT_TRUE(CYNX2ClipboardFilesX::getDataFileNames().empty());
    EXPECT_TRUE(CYNX2ClipboardFilesX::getCopiedFiles().empty());
}

TEST_F(Lists, WrittenDocumentReadsBackExactlyWithAmpersandAndLessThan)
{
    const Paths paths{"/Users/alice/R&D <draft>.txt", "/Users/alice/plain.txt"};
    CYNX2ClipboardFilesX::setCopiedFiles(paths, COPY_BY_CP);
    const std::string text = TempSystemRoot::read(cp());
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"copied_files\">\r\n", 0), 0u);
    EXPECT_NE(text.find("<copied_file>/Users/alice/R&amp;D &lt;draft&gt;.txt</copied_file>"), std::string::npos);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), paths);

    // A second write replaces the list in place.
    CYNX2ClipboardFilesX::setCopiedFiles({"/x"}, COPY_BY_CP);
    EXPECT_EQ(countOf(TempSystemRoot::read(cp()), "<copied_file>"), 1u);
    EXPECT_EQ(filesIn(root.agentDir(), ".cpFiles"), std::vector<std::string>{});
}

TEST_F(Lists, DropListIsConsumedByTheFirstReadAndTheCopyListStays)
{
    CYNX2ClipboardFilesX::setCopiedFiles({"/a", "/b"}, COPY_BY_DD);
    CYNX2ClipboardFilesX::setCopiedFiles({"/c"}, COPY_BY_CP);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), (Paths{"/a", "/b"}));
    EXPECT_FALSE(exists(dd()));
    // The cache answers without reading.
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), (Paths{"/a", "/b"}));
    CYNX2ClipboardFilesX::eraseCopiedFiles("/a");
    CYNX2ClipboardFilesX::eraseCopiedFiles("/b");
    // Emptied: the copy list is read again, as often as it is emptied.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/c"});
        CYNX2ClipboardFilesX::eraseCopiedFiles("/c");
    }
    EXPECT_TRUE(exists(cp()));
}

TEST_F(Lists, ARewriteWithinTheSameSecondIsNotSeen)
{
    CYNX2ClipboardFilesX::setCopiedFiles({"/old"}, COPY_BY_CP);
    touch(cp(), 1715000000);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/old"});
    CYNX2ClipboardFilesX::setCopiedFiles({"/new"}, COPY_BY_CP);
    touch(cp(), 1715000000);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/old"});
    touch(cp(), 1715000001);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/new"});
}

TEST_F(Lists, UnreadableOrEmptyListsArePassedOver)
{
    // A list without entries yields nothing and the other list is read.
    CYNX2ClipboardFilesX::setCopiedFiles({}, COPY_BY_DD);
    CYNX2ClipboardFilesX::setCopiedFiles({"/c"}, COPY_BY_CP);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/c"});
    CYNX2ClipboardFilesX::eraseCopiedFiles("/c");

    // A folder named ddFiles, and a link named ddFiles, are never read.
    std::filesystem::create_directory(dd());
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/c"});
    CYNX2ClipboardFilesX::eraseCopiedFiles("/c");
    std::filesystem::remove(dd());
    root.write("/elsewhere", "<ynx2><copied_file>/secret</copied_file></ynx2>");
    std::filesystem::create_symlink(root.path("/elsewhere"), dd());
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/c"});
    EXPECT_TRUE(std::filesystem::is_symlink(dd()));
}

TEST_F(Lists, ListsOutsideTheUsersOwnAgentDirectoryAreNeitherReadNorDeleted)
{
    const Paths listed{"/secret"};
    // Another uid's lists in the user's directory (root alone can make them).
    if (::geteuid() == 0) {
        CYNX2ClipboardFilesX::setCopiedFiles(listed, COPY_BY_DD);
        CYNX2ClipboardFilesX::setCopiedFiles(listed, COPY_BY_CP);
        for (const std::string &list : {dd(), cp()})
            ASSERT_EQ(::chown(list.c_str(), ::geteuid() + 4321, 0), 0);
        CYNX2ClipboardFilesX::init();
        EXPECT_TRUE(CYNX2ClipboardFilesX::getCopiedFiles().empty());
        CYNX2ClipboardFilesX::eraseCopiedFiles("/secret");
        EXPECT_TRUE(exists(dd()) && exists(cp()));
        std::filesystem::remove(dd());
        std::filesystem::remove(cp());
    }

    // An agent directory that is a link to lists elsewhere.
    const std::string elsewhere = root.mkdir("/elsewhere");
    CYNX2Settings::setCurrentHomeDir(root.path("/elsewhere"));
    root.mkdir("/elsewhere/.VelmoMacAgent");
    CYNX2ClipboardFilesX::init();
    CYNX2ClipboardFilesX::setCopiedFiles(listed, COPY_BY_DD);
    CYNX2ClipboardFilesX::setCopiedFiles(listed, COPY_BY_CP);
    CYNX2Settings::setCurrentHomeDir(root.home());
    std::filesystem::remove_all(root.agentDir());
    std::filesystem::create_directory_symlink(elsewhere + "/.VelmoMacAgent", root.agentDir());
    CYNX2ClipboardFilesX::init();
    EXPECT_TRUE(CYNX2ClipboardFilesX::getCopiedFiles().empty());
    CYNX2ClipboardFilesX::eraseCopiedFiles("/secret");
    EXPECT_TRUE(exists(elsewhere + "/.VelmoMacAgent/ddFiles"));
    EXPECT_TRUE(exists(elsewhere + "/.VelmoMacAgent/cpFiles"));
}

TEST_F(Lists, NoListsGiveAnEmptyCacheAndASecondInitSwitchesUsers)
{
    EXPECT_TRUE(CYNX2ClipboardFilesX::getCopiedFiles().empty());
    CYNX2ClipboardFilesX::setCopiedFiles({"/alice"}, COPY_BY_CP);

    root.mkdir("/Users/bob/.VelmoMacAgent");
    CYNX2Settings::setCurrentHomeDir(root.path("/Users/bob"));
    CYNX2ClipboardFilesX::init();
    EXPECT_TRUE(CYNX2ClipboardFilesX::getCopiedFiles().empty());
    EXPECT_TRUE(exists(cp())); // alice's list is not touched
    CYNX2ClipboardFilesX::setCopiedFiles({"/bob"}, COPY_BY_CP);
    EXPECT_EQ(CYNX2ClipboardFilesX::getCopiedFiles(), Paths{"/bob"});
}

TEST(SimpleXMLMaker, FieldsGoUnderTheRootAndEverySaveReplacesTheFile)
{
    OplogRoot root;
    const std::string path = root.agentDir() + "/list";
    for (const char *value : {"first", "second"}) {
        CYNX2SimpleXMLMaker maker("copied_files", "1.0", path);
        ASSERT_TRUE(maker.init());
        EXPECT_EQ(maker.addXMLElement("ignored", "copied_file", value, nullptr), maker.getRoot());
        EXPECT_EQ(maker.makeXMLFileName(path), path);
        ASSERT_TRUE(maker.saveXML(true));
        EXPECT_NE(TempSystemRoot::read(path).find(std::string("\t<copied_file>") + value), std::string::npos);
    }
    EXPECT_EQ(filesIn(root.agentDir()), std::vector<std::string>{"list"});
}

} // namespace
