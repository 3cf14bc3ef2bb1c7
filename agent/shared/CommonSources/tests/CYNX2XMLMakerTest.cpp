#include "CYNX2XMLMaker.h"
#include "CYNX2XMLReader.h"
#include "TestTempDir.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeFilter.h>
#include <Poco/DOM/NodeIterator.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FixedClock : public CZQClock
{
public:
    // 2024-05-06 09:15:00 local time.
    FixedClock()
    {
        tm fields{};
        fields.tm_year = 2024 - 1900;
        fields.tm_mon = 4;
        fields.tm_mday = 6;
        fields.tm_hour = 9;
        fields.tm_min = 15;
        fields.tm_isdst = -1;
        mNow = mktime(&fields);
    }
    int64_t now() const override { return mNow; }
    int64_t mNow;
};

std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CYNX2XMLMaker, StampedNamesAndCounter)
{
    FixedClock clock;
    CYNX2XMLMaker maker;
    maker.setClock(&clock);
    struct Case {
        int counter;
        const char *base;
        const char *expected;
    };
    const Case cases[] = {
        {7, "/var/spool/VelmoMacAgent/.operation.log", "/var/spool/VelmoMacAgent/.operation240506091500007.log"},
        {99, "/var/spool/VelmoMacAgent/.assets.log", "/var/spool/VelmoMacAgent/.assets240506091500099.log"},
        {12, "/conf/runtime", "/conf/runtime240506091500012"},
        // Only a directory holds a dot: the stamp goes in front of it.
        {3, "/spool/dir.d/file", "/spool/dir240506091500003.d/file"},
    };
    for (const Case &c : cases) {
        CYNX2XMLMaker::setFileCounter(c.counter);
        EXPECT_EQ(maker.makeXMLFileName(c.base), c.expected);
    }

    CYNX2XMLMaker::setFileCounter(0);
    std::string name;
    for (int i = 0; i < 101; ++i)
        name = maker.makeXMLFileName("a.log");
    EXPECT_EQ(name, "a240506091500000.log"); // the 101st name starts the round again
}

TEST(CYNX2XMLMaker, VisibleNameTouchesOnlyTheLastComponent)
{
    struct Case {
        const char *path;
        const char *expected;
    };
    const Case cases[] = {
        {"/s/.operation240506091500007.log", "/s/operation240506091500007.log"},
        {"/s/.operation.d/.assets1.log", "/s/.operation.d/.assets1.log"},
        {"/s/.operation.d/x.operation.operation", "/s/.operation.d/xoperation.operation"},
        {".operation.log", "operation.log"},
        {"/s/.assets240506091500000.log", "/s/.assets240506091500000.log"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2XMLMaker::visibleName(c.path), c.expected);
}

TEST(CYNX2XMLMaker, SaveWritesHiddenThenMovesToVisibleName)
{
    TestTempDir dir;
    FixedClock clock;
    CYNX2XMLMaker maker("log", "1.2", dir.file(".operation.log"));
    maker.setClock(&clock);
    EXPECT_FALSE(maker.saveXML(false)); // no document before init()
    ASSERT_TRUE(maker.init());
    maker.addXMLElement("ynx2_operation_app", "user", "alice", nullptr);

    CYNX2XMLMaker::setFileCounter(7);
    ASSERT_TRUE(maker.saveXML(false));
    EXPECT_EQ(maker.getWritedLogFileName(), dir.file("operation240506091500007.log"));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"operation240506091500007.log"});

    // A maker saves again under the next counter value.
    ASSERT_TRUE(maker.saveXML(false));
    EXPECT_EQ(maker.getWritedLogFileName(), dir.file("operation240506091500008.log"));
}

TEST(CYNX2XMLMaker, SaveNeverOverwritesEarlierFiles)
{
    TestTempDir dir;
    FixedClock clock;
    CYNX2XMLMaker maker("log", "1.2", dir.file(".operation.log"));
    maker.setClock(&clock);
    ASSERT_TRUE(maker.init());

    writeFile(dir.file("operation240506091500000.log"), "visible"); // already sent on
    writeFile(dir.file(".operation240506091500001.log"), "hidden"); // still being written
    CYNX2XMLMaker::setFileCounter(0);
    ASSERT_TRUE(maker.saveXML(false));
    EXPECT_EQ(maker.getWritedLogFileName(), dir.file("operation240506091500002.log"));
    EXPECT_EQ(readFile(dir.file("operation240506091500000.log")), "visible");
    EXPECT_EQ(readFile(dir.file(".operation240506091500001.log")), "hidden");

    // A hidden name whose visible form is taken is skipped as well.
    CYNX2XMLMaker::setFileCounter(0);
    writeFile(dir.file("assets240506091500000.log"), "sent");
    CYNX2XMLMaker first("asset", "1.4", dir.file(".assets.log"));
    first.setClock(&clock);
    ASSERT_TRUE(first.init());
    ASSERT_TRUE(first.saveXML(false));
    EXPECT_EQ(first.getWritedLogFileName(), dir.file(".assets240506091500001.log"));
    fs::remove(dir.file("assets240506091500000.log"));
    fs::remove(dir.file(".assets240506091500001.log"));

    // Every name of this second taken: failure, nothing touched.
    CYNX2XMLMaker assets("asset", "1.4", dir.file(".assets.log"));
    assets.setClock(&clock);
    ASSERT_TRUE(assets.init());
    char name[64];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(name, sizeof name, ".assets240506091500%03d.log", i);
        writeFile(dir.file(name), "taken");
    }
    EXPECT_FALSE(assets.saveXML(false));
    EXPECT_EQ(assets.getWritedLogFileName(), "");
    EXPECT_EQ(readFile(dir.file(".assets240506091500042.log")), "taken");
}

TEST(CYNX2XMLMaker, SaveToBasePathReplacesInOneStep)
{
    TestTempDir dir;
    CYNX2XMLMaker runtime("assetRunTime", "1.0", dir.file("runtime.conf"));
    ASSERT_TRUE(runtime.init());
    runtime.addXMLElement1("lastAssetTime", "2024-05-06 09:15:00", nullptr);
    writeFile(dir.file("runtime.conf"), "old");
    ASSERT_TRUE(runtime.saveXML(true));
    EXPECT_EQ(runtime.getWritedLogFileName(), dir.file("runtime.conf"));
    EXPECT_NE(readFile(dir.file("runtime.conf")).find("<lastAssetTime>2024-05-06 09:15:00</lastAssetTime>"),
              std::string::npos);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"runtime.conf"});

    // The ".operation" rule applies to the base path too.
    CYNX2XMLMaker log("log", "1.2", dir.file(".operation.log"));
    ASSERT_TRUE(log.init());
    ASSERT_TRUE(log.saveXML(true));
    EXPECT_EQ(log.getWritedLogFileName(), dir.file("operation.log"));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".operation.log")));

    // A file that cannot be written leaves the remembered name as it was.
    CYNX2XMLMaker lost("log", "1.2", dir.file("missing/.operation.log"));
    ASSERT_TRUE(lost.init());
    EXPECT_FALSE(lost.saveXML(false));
    EXPECT_FALSE(lost.saveXML(true));
    EXPECT_EQ(lost.getWritedLogFileName(), "");
}

TEST(CYNX2XMLMaker, ReinitAfterReleaseStartsAFreshDocument)
{
    TestTempDir dir;
    CYNX2XMLMaker maker("copied_files", "1.0", dir.file("copied.xml"));
    EXPECT_EQ(maker.addXMLElement1("x", "y", nullptr), nullptr); // before init()
    ASSERT_TRUE(maker.init());
    maker.addXMLElement1("first", "1", nullptr);
    maker.releaseMeAndAppendeds(maker.getDocument());
    EXPECT_EQ(maker.getDocument(), nullptr);
    ASSERT_TRUE(maker.init());
    maker.addXMLElement1("second", "2", nullptr);
    ASSERT_TRUE(maker.saveXML(true));
    const std::string text = readFile(dir.file("copied.xml"));
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("<ynx2 ver=\"1.0\" type=\"copied_files\">\r\n\t<second>2</second>"), std::string::npos);
}

TEST(CYNX2XMLReader, ReadsRecordsBackThroughTheIterator)
{
    TestTempDir dir;
    CYNX2XMLMaker maker("log", "1.2", dir.file("doc.xml"));
    ASSERT_TRUE(maker.init());
    Poco::XML::Element *record = maker.addXMLElement("ynx2_operation_app", "user", "alice", nullptr);
    EXPECT_EQ(maker.addXMLElement("ynx2_operation_app", "app", "Mail", record), record);
    EXPECT_EQ(maker.addXMLElement("ynx2_operation_app", "when", "2024-05-06 09:15:00", record), record);
    EXPECT_EQ(maker.addXMLElementAndAttr("extra", "v", {{"a", "1"}, {"b", "2"}}, record), record);
    ASSERT_TRUE(maker.saveXML(true));

    CYNX2XMLReader reader(dir.file("doc.xml"), "ynx2_operation_app");
    ASSERT_EQ(reader.getElements()->length(), 1u);
    Poco::XML::NodeIterator it(reader.getDocument(), Poco::XML::NodeFilter::SHOW_ALL);
    std::vector<std::string> fields;
    while (Poco::XML::Node *node = it.nextNode()) {
        if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE && node->parentNode() &&
            node->parentNode()->nodeName() == "ynx2_operation_app")
            fields.push_back(node->nodeName() + "=" + CYNX2XMLReader::getTagValue(it, false));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"user=alice", "app=Mail", "when=2024-05-06 09:15:00", "extra=v"}));
    Poco::AutoPtr<Poco::XML::NodeList> extras = reader.getDocument()->getElementsByTagName("extra");
    auto *extra = static_cast<Poco::XML::Element *>(extras->item(0));
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->getAttribute("a"), "1");
    EXPECT_EQ(extra->getAttribute("b"), "2");
}

TEST(CYNX2XMLReader, WhitespaceOnlyTextIsEmptyUnlessRaw)
{
    CYNX2XMLMaker maker("x", "1.0", "unused");
    ASSERT_TRUE(maker.init());
    maker.addXMLElement1("f", "\r\n\t", nullptr);
    for (bool raw : {false, true}) {
        Poco::XML::NodeIterator it(maker.getDocument(), Poco::XML::NodeFilter::SHOW_ALL);
        it.nextNode(); // the document
        it.nextNode(); // ynx2
        it.nextNode(); // f
        EXPECT_EQ(CYNX2XMLReader::getTagValue(it, raw), raw ? "\r\n\t" : "");
        EXPECT_EQ(CYNX2XMLReader::getTagValue(it, raw), ""); // no next node: empty, no crash
    }
}

TEST(CYNX2XMLReader, ValueAtTheEndOfTheDocumentEndsTheCallersWalk)
{
    // The last element has no text: taking its value runs off the end, and
    // the caller's loop must then stop instead of starting over.
    TestTempDir dir;
    writeFile(dir.file("end.xml"), "<ynx2 ver=\"1.0\" type=\"x\"><a>1</a><b/></ynx2>");
    CYNX2XMLReader reader(dir.file("end.xml"), "ynx2");
    Poco::XML::NodeIterator it(reader.getElements()->item(0), Poco::XML::NodeFilter::SHOW_ALL);
    std::vector<std::string> fields;
    for (Poco::XML::Node *node = it.nextNode(); node && fields.size() < 10; node = it.nextNode()) {
        if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE && node->nodeName() != "ynx2")
            fields.push_back(node->nodeName() + "=" + CYNX2XMLReader::getTagValue(it, false));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"a=1", "b="}));
}

TEST(CYNX2XMLReader, MissingOrMalformedFileThrows)
{
    TestTempDir dir;
    EXPECT_THROW(CYNX2XMLReader(dir.file("none.xml"), "ynx2"), Poco::Exception);
    writeFile(dir.file("bad.xml"), "<ynx2 ver=\"1.0\"><a></ynx2>");
    EXPECT_THROW(CYNX2XMLReader(dir.file("bad.xml"), "ynx2"), Poco::Exception);

    // Deep nesting is refused before it can exhaust the stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    writeFile(dir.file("deep.xml"), deep);
    EXPECT_THROW(CYNX2XMLReader(dir.file("deep.xml"), "ynx2"), Poco::Exception);
    std::string nested = "<ynx2>";
    for (int i = 0; i < 200; ++i)
        nested += "<a>";
    for (int i = 0; i < 200; ++i)
        nested += "</a>";
    writeFile(dir.file("nested.xml"), nested + "</ynx2>");
    EXPECT_EQ(CYNX2XMLReader(dir.file("nested.xml"), "a").getElements()->length(), 200u);
    CYNX2XMLReader empty;
    EXPECT_EQ(empty.getDocument(), nullptr);
}
