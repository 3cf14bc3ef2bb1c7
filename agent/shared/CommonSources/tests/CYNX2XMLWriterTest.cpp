#include "CYNX2XMLMaker.h"
#include "CYNX2XMLWriter.h"
#include "TestTempDir.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Comment.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Text.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string golden(const std::string &name)
{
    const std::filesystem::path dir = std::filesystem::path(AGENT_COMMON_TESTS_DIR) / "golden";
    return readFile((dir / name).string());
}

// Writes the maker's document with the writer and returns the bytes.
std::string writeToBytes(const TestTempDir &dir, const Poco::XML::Node *node)
{
    const std::string path = dir.file("out.xml");
    CYNX2XMLWriter writer(path, node);
    EXPECT_TRUE(writer.writeNode());
    return readFile(path);
}

} // namespace

TEST(CYNX2XMLWriter, WritesGoldenDocuments)
{
    TestTempDir dir;
    {
        CYNX2XMLMaker maker("assetRunTime", "1.0", dir.file("runtime.conf"));
        ASSERT_TRUE(maker.init());
        maker.addXMLElement1("lastAssetTime", "2024-05-06 09:15:00", nullptr);
        EXPECT_EQ(writeToBytes(dir, maker.getDocument()), golden("assetRunTime.xml"));
    }
    {
        CYNX2XMLMaker maker("log", "1.2", dir.file(".operation.log"));
        ASSERT_TRUE(maker.init());
        EXPECT_EQ(writeToBytes(dir, maker.getDocument()), golden("emptyRoot.xml"));
    }
    {
        CYNX2XMLMaker maker("log", "1.2", dir.file(".operation.log"));
        ASSERT_TRUE(maker.init());
        Poco::XML::Element *record = maker.addXMLElement("ynx2_operation_app", "user", "alice", nullptr);
        ASSERT_NE(record, nullptr);
        Poco::AutoPtr<Poco::XML::Comment> comment = maker.getDocument()->createComment("not written");
        record->appendChild(comment);
        maker.addXMLElement("ynx2_operation_app", "note", "", record);
        maker.addXMLElement("ynx2_operation_app", "text", "a<b&\"c'd>", record);
        maker.addXMLElementAndAttr("file", "\t=A\xC3\x28" "B=\x07=",
                                   {{"path", "C:\"x\" & y"}, {"kind", "1\xFF"}}, nullptr);
        EXPECT_EQ(writeToBytes(dir, maker.getDocument()), golden("records.xml"));
    }
}

TEST(CYNX2XMLWriter, RepairsUtf8ByTheSequenceTable)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"A\xC3\x28" "B", "A  B"},                 // invalid second byte: both bytes lost
        {"x\xE3\x81", "x  "},                      // cut off at the end
        {"\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80"},
        {"\xE0\x80\x80", "   "},                   // E0 wants A0-BF next
        {"\xF4\x90\x80\x80", "    "},              // above U+10FFFF
        {"\xF5\x80\x80\x80", "\xF5\x80\x80\x80"},  // the table still takes F5-F7
        {"\xF8\x80\x80\x80\x80", "\xF8\x80\x80\x80\x80"},
        {"\xC0\xAF|\x80|\xFE", "  | | "},          // no row: one space per byte
        {std::string("a\0b", 3), std::string("a\0b", 3)}, // control bytes are left to characters()
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2XMLWriter::checkUTF8Fix(c.in.data(), 0, c.in.size()), c.out) << c.in;
    const std::string text = "..\xE3\x81";
    EXPECT_EQ(CYNX2XMLWriter::checkUTF8Fix(text.data(), 2, 2), "  ");
}

TEST(CYNX2XMLWriter, RefusesWhatItCannotWriteSafely)
{
    TestTempDir dir;
    CYNX2XMLMaker maker("log", "1.2", dir.file("x.log"));
    ASSERT_TRUE(maker.init());

    EXPECT_FALSE(CYNX2XMLWriter(dir.file("none.xml"), nullptr).writeNode());
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.xml")));
    EXPECT_FALSE(CYNX2XMLWriter(dir.file("missing/dir.xml"), maker.getDocument()).writeNode());

    // A link planted at the path is not followed; its target stays intact.
    writeFile(dir.file("target"), "keep");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.xml").c_str()), 0);
    EXPECT_FALSE(CYNX2XMLWriter(dir.file("link.xml"), maker.getDocument()).writeNode());
    EXPECT_EQ(readFile(dir.file("target")), "keep");

    // Exclusive creation never overwrites.
    writeFile(dir.file("taken.xml"), "earlier");
    CYNX2XMLWriter exclusive(dir.file("taken.xml"), maker.getDocument());
    exclusive.setExclusive(true);
    EXPECT_FALSE(exclusive.writeNode());
    EXPECT_EQ(exclusive.getLastError(), EEXIST);
    EXPECT_EQ(readFile(dir.file("taken.xml")), "earlier");

    // A new file gets the owner-only mode.
    ASSERT_TRUE(CYNX2XMLWriter(dir.file("new.xml"), maker.getDocument()).writeNode());
    struct stat info{};
    ASSERT_EQ(stat(dir.file("new.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CYNX2XMLWriter, WriteFailureRemovesTheTruncatedFile)
{
    TestTempDir dir;
    CYNX2XMLMaker maker("log", "1.2", dir.file("x.log"));
    ASSERT_TRUE(maker.init());
    Poco::XML::Element *record = nullptr;
    for (int i = 0; i < 2000; ++i)
        record = maker.addXMLElement("ynx2_operation_app", "name", std::string(100, 'x'), record);

    // A file-size limit makes the writes fail part way, as a full disk would.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CYNX2XMLWriter writer(dir.file(".operation.log"), maker.getDocument());
    const bool written = writer.writeNode();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(writer.getLastError(), EFBIG);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".operation.log")));
}
