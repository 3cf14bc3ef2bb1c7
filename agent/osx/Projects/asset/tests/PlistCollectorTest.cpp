#include "AssetTestRoot.h"
#include "BinaryPlistWriter.h"

#include "CYNX2PlistCollectorX.h"
#include "CYNX2collectPlist.h"

#include <gtest/gtest.h>

using namespace asset_test;

namespace {

const std::string kPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>name</key><string>Alice Secret</string>"
                           "<key>count</key><integer>42</integer>"
                           "<key>ratio</key><real>2.5</real>"
                           "<key>when</key><date>2024-03-05T14:07:09Z</date>"
                           "<key>blob</key><data>AQIDBAUG</data>"
                           "<key>on</key><true/><key>off</key><false/>"
                           "<key>outer</key><dict><key>inner</key><dict><key>leaf</key><string>deep</string></dict>"
                           "<key>list</key><array><dict><key>leaf</key><string>x</string></dict></array></dict>"
                           "</dict></plist>";

} // namespace

TEST(PlistCollector, SplitCutsAtEverySlashAndDropsEmptyPieces)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(CYNX2PlistCollectorX::split("a//b", "//"), (V{"a", "b"}));
    EXPECT_EQ(CYNX2PlistCollectorX::split("a/b", "//"), (V{"a", "b"}));
    EXPECT_EQ(CYNX2PlistCollectorX::split("//a///b//", "//"), (V{"a", "b"}));
    EXPECT_EQ(CYNX2PlistCollectorX::split("///", "//"), V{});
    EXPECT_EQ(CYNX2PlistCollectorX::split("", "//"), V{});
}

TEST(PlistCollector, ValuesOfEveryKindAndTheFailuresAreLoggedWithoutValues)
{
    AssetTestRoot root;
    const std::string file = root.write("/Library/Preferences/test.plist", kPlist);
    const std::string binary = root.write("/Library/Preferences/binary.plist", std::string("bplist00\xd1\x01\x02", 11));
    const std::string missing = root.path("/Library/Preferences/missing.plist");
    const std::list<CYNX2collectPlist> requests = {
        {file, "name"},          {file, "count"},        {file, "ratio"},          {file, "when"},
        {file, "blob"},          {file, "on"},           {file, "off"},            {file, "outer//inner//leaf"},
        {file, "outer/list/leaf"}, {file, "outer//inner"}, {file, "nothing"},      {missing, "name"},
        {binary, "name"},        {file, "//"},           {file, "name"},
    };
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2PlistCollectorX collector(&maker);
    EXPECT_EQ(collector.collect(requests), 9);

    std::vector<std::vector<std::string>> records;
    for (Poco::XML::Node *n = maker.getRoot()->firstChild(); n; n = n->nextSibling()) {
        auto *value = static_cast<Poco::XML::Element *>(n->lastChild());
        records.push_back({n->firstChild()->innerText(), n->firstChild()->nextSibling()->innerText(),
                           value->nodeName(), value->getAttribute("type"), value->innerText()});
    }
    const std::vector<std::vector<std::string>> expected = {
        {file, "name", "value", "string", "Alice Secret"},
        {file, "count", "value", "number", "42"},
        {file, "ratio", "value", "number", "2.5"},
        {file, "when", "value", "date", "2024-03-05 14:07:09"},
        {file, "blob", "value", "data", "<01020304 0506>"},
        {file, "on", "value", "boolean", "1"},
        {file, "off", "value", "boolean", "0"},
        {file, "outer//inner//leaf", "value", "string", "deep"},
        {file, "name", "value", "string", "Alice Secret"},
    };
    EXPECT_EQ(records, expected);

    const std::string log = root.agentLog();
    EXPECT_NE(log.find("\tplist: path=" + file + ".key=name.type=string length=12."), std::string::npos);
    EXPECT_NE(log.find("\tplist: path=" + file + ".key=outer/list/leaf.result=false."), std::string::npos);
    EXPECT_NE(log.find("\t\t\tfalse key className __NSCFArray"), std::string::npos);
    EXPECT_NE(log.find("\t\t\tcheck key = .  inner\tclassname = .  __NSCFDictionary"), std::string::npos);
    EXPECT_NE(log.find("\t\t\tkey notfound: key=nothing."), std::string::npos);
    EXPECT_NE(log.find("\t\t\tFile dosnot Exists: path=" + missing + "."), std::string::npos);
    EXPECT_NE(log.find("\tplist: path=" + binary + ".key=name.result=false."), std::string::npos);
    EXPECT_NE(log.find("\t\t\t\"" + binary + "\" unreadable: no trailer."), std::string::npos);
    EXPECT_EQ(log.find("Alice Secret"), std::string::npos) << "values never reach the log";
    EXPECT_EQ(log.find("deep"), std::string::npos);
}

TEST(PlistCollector, ABinaryFileGivesTheValuesOfItsXmlForm)
{
    AssetTestRoot root;
    CZQPropertyListX model;
    ASSERT_TRUE(CZQPropertyListX::fromXML(kPlist, model));
    const std::string xml = root.write("/Library/Preferences/test.plist", kPlist);
    const std::string binary = root.write("/Library/Preferences/binary.plist", BinaryPlistWriter::fromModel(model));
    const char *const keys[] = {"name", "count", "ratio", "when", "blob", "on", "off", "outer//inner//leaf",
                                "outer/list/leaf"};
    std::list<CYNX2collectPlist> requests;
    for (const char *key : keys)
        requests.push_back({xml, key});
    for (const char *key : keys)
        requests.push_back({binary, key});
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2PlistCollectorX collector(&maker);
    EXPECT_EQ(collector.collect(requests), 16);

    std::vector<std::vector<std::string>> fromXml, fromBinary;
    for (Poco::XML::Node *n = maker.getRoot()->firstChild(); n; n = n->nextSibling()) {
        auto *value = static_cast<Poco::XML::Element *>(n->lastChild());
        const std::string path = n->firstChild()->innerText();
        (path == xml ? fromXml : fromBinary)
            .push_back({n->firstChild()->nextSibling()->innerText(), value->getAttribute("type"), value->innerText()});
    }
    EXPECT_EQ(fromXml.size(), 8u);
    EXPECT_EQ(fromBinary, fromXml);
}

TEST(PlistCollector, NoRequestsNoLinesNoRecords)
{
    AssetTestRoot root;
    root.settings("<general_get_plist><flg>0</flg><plist_file_path>/x</plist_file_path><plist_key>k</plist_key>"
                  "</general_get_plist>");
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    CYNX2PlistCollectorX collector(&maker);
    EXPECT_EQ(collector.run(nullptr), 0);
    EXPECT_EQ(maker.getRoot()->firstChild(), nullptr);
    EXPECT_EQ(root.agentLog().find("plist:"), std::string::npos);
}
