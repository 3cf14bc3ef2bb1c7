#include "AssetTestRoot.h"

#include "CYNX2MemoryProfileParser.h"
#include "CYNX2NetworkProfileParser.h"
#include "CYNX2SystemProfileParser.h"
#include "CZQNICInfoX.h"
#include "CZQPropertyListX.h"

#include <gtest/gtest.h>

using namespace asset_test;

namespace {

std::string reportOfItems(const std::string &itemsXml)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>_items</key><array>" + itemsXml +
           "</array></dict></array></plist>";
}

} // namespace

TEST(SystemProfileParser, LookupsGiveStringsAndNumbersInTheirWrittenForms)
{
    const std::string xml = reportOfItems("<dict>"
                                          "<key>text</key><string>MacBookPro11,1</string>"
                                          "<key>empty</key><string></string>"
                                          "<key>real</key><real>2.4</real>"
                                          "<key>large</key><real>1500000000.0</real>"
                                          "<key>integer</key><integer>-42</integer>"
                                          "<key>flag</key><true/>"
                                          "<key>list</key><array><string>a</string></array>"
                                          "</dict><dict><key>second</key><string>x</string></dict>");
    CYNX2SystemProfileParser parser;
    ASSERT_TRUE(parser.setSystemProfile(xml));
    const struct
    {
        const char *key;
        bool found;
        const char *value;
    } cases[] = {
        {"text", true, "MacBookPro11,1"}, {"real", true, "2.4"},    {"large", true, "1.5e+09"},
        {"integer", true, "-42"},         {"empty", false, "kept"}, {"flag", false, "kept"},
        {"list", false, "kept"},          {"missing", false, "kept"},
        {"second", false, "kept"}, // only the first item is looked at
    };
    for (const auto &c : cases) {
        std::string value = "kept";
        EXPECT_EQ(parser.findSystemProfile(c.key, value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

TEST(SystemProfileParser, ReportsThatAreNotItemListsYieldNothing)
{
    for (const std::string &bad : {std::string(), std::string("not xml"), reportOfItems(""),
                                   std::string("<plist><array><dict><key>x</key><string>y</string></dict></array></plist>")}) {
        CYNX2SystemProfileParser parser;
        EXPECT_FALSE(parser.setSystemProfile(bad)) << bad;
        std::string value;
        EXPECT_FALSE(parser.findSystemProfile("x", value));
        CYNX2XMLMaker maker = newMaker();
        ASSERT_TRUE(maker.init());
        CYNX2MemoryProfileParser memory;
        memory.setSystemProfile(bad);
        EXPECT_TRUE(memory.parseMemoryProfile(&maker));
        EXPECT_TRUE(Document::of(maker).recordNames().empty());
    }
}

TEST(SystemProfileParser, MeasuredValuesConvertToTheBaseUnit)
{
    const struct
    {
        std::string text;
        int base;
        const char *expected;
    } cases[] = {
        {"2.4 GHz", 1000, "2400000000"}, {"1.5 GHz", 1000, "1500000000"}, {"1,5 GHz", 1000, "1000000000"},
        {"4 GB", 1024, "4294967296"},    {"1600 MHz", 1000, "1600000000"}, {"256 KB", 1024, "262144"},
        {"1066 kHz", 1000, "1066"},      {"empty", 1024, "0"},             {"", 1000, "0"},
        {"12 bytes", 1000, "12"},        {"abc GHz", 1000, "0"},
        {std::string(128, '1') + " GHz", 1000, "0"}, // beyond the number buffer: not a value
    };
    for (const auto &c : cases)
        EXPECT_EQ(CYNX2SystemProfileParser::toBaseUnit(c.text, c.base), c.expected) << c.text;

    std::string number = "n", unit = "u";
    bool integer = false;
    CYNX2SystemProfileParser::separateValAndUnit("2.40 GHz extra", number, unit, &integer);
    EXPECT_EQ(number, "2.40");
    EXPECT_EQ(unit, "GHz extra");
    EXPECT_FALSE(integer);
}

TEST(MemoryProfileParser, OneRecordPerNamedModuleWithStyleFromTheName)
{
    const struct
    {
        const char *name;
        const char *style;
    } styles[] = {
        {"BANK 0/DIMM0", "DIMM"}, {"DIMM0/0", "DIMM"},  {"DIMM 1", "DIMM "}, {"ChannelA-DIMM0", ""},
        {"BANK 0", "BANK "},      {"BANK/DIMM", ""},    {"DIM", ""},         {"DIMMX", ""},
    };
    for (const auto &s : styles)
        EXPECT_EQ(CYNX2MemoryProfileParser::styleOf(s.name), s.style) << s.name;

    CYNX2MemoryProfileParser parser;
    ASSERT_TRUE(parser.setSystemProfile(fixture(kProfilerFixtures / "SPMemoryDataType.xml")));
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    parser.parseMemoryProfile(&maker);
    // A module without "_name" has nothing to join and is dropped.
    CZQPropertyListX nameless = CZQPropertyListX::dictionary();
    nameless.set("dimm_size", CZQPropertyListX::string("8 GB"));
    parser.extractMemoryProfile(nameless, &maker);
    const auto records = Document::of(maker).records("ynx2_asset_memories");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Fields{{"style", "DIMM"}, {"capacity", "4294967296"}, {"type", "DDR3"},
                                  {"speed", "1600000000"}}));
    EXPECT_EQ(records[1], (Fields{{"style", "DIMM"}, {"capacity", "0"}, {"type", "empty"}, {"speed", "0"}}));
}

TEST(NICInfo, MACAddressesConvertByType)
{
    const struct
    {
        const char *input;
        int type;
        const char *expected;
    } cases[] = {
        {"00:1B:63:aa:00:01", 1, "00:1B:63:aa:00:01"}, {"00:1B:63:aa:00:01", 2, "001B63aa0001"},
        {"00:1B:63:aa:00:01", 3, "00:1b:63:aa:00:01"}, {"00:1B:63:aa:00:01", 4, "001b63aa0001"},
        {"00:1B-63", 2, "001B"}, // reading stops at the first character that does not fit
        {"0", 4, "0"},           {"", 4, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        CZQNICInfoX::convertMACAddr(c.input, c.type, out);
        EXPECT_EQ(out, c.expected) << c.input << " " << c.type;
    }
    std::string unchanged = "kept";
    CZQNICInfoX::convertMACAddr("00:11", 5, unchanged);
    EXPECT_EQ(unchanged, "kept");
}

TEST(NetworkProfileParser, MatchedServicesComeFirstThenUnknownsThenEveryInterface)
{
    auto service = [](const char *address, const char *mac) {
        std::string xml = "<dict>";
        if (address)
            xml += std::string("<key>ip_address</key><array><string>") + address + "</string></array>";
        if (mac)
            xml += std::string("<key>Ethernet</key><dict><key>MAC Address</key><string>") + mac + "</string></dict>";
        return xml + "</dict>";
    };
    // Services in report order: an unmatched address first, then a named
    // interface's, a service without address, an unnamed interface's.
    const std::string report = reportOfItems(service("10.0.0.9", nullptr) + service("10.0.0.5", "00:1B:63:AA:00:01") +
                                             service(nullptr, "00:1b:63:aa:00:02") +
                                             service("10.0.0.7", "00:1b:63:aa:00:03"));
    CYNX2NetworkProfileParser parser;
    ASSERT_TRUE(parser.setSystemProfile(report));
    CZQNICInfoX nics;
    nics.list() = {{"bcmwl", "001b63aa0002", "", -1},
                   {"e1000e", "001b63aa0001", "1000000000", -1},
                   {"", "001b63aa0003", "", -1},
                   {"", "001b63aa0004", "", -1},
                   {"igb", "001b63aa0005", "", -1}};
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    ASSERT_TRUE(parser.parseNetworkProfile(nics, &maker));
    const Document doc = Document::of(maker);
    EXPECT_EQ(doc.records("ynx2_asset_ipaddresses"),
              (std::vector<Fields>{{{"ipv4address", "10.0.0.5"}, {"nic_name", "e1000e"}},
                                   {{"ipv4address", "10.0.0.9"}, {"nic_name", "Unknown2"}},
                                   {{"ipv4address", "10.0.0.7"}, {"nic_name", "Unknown3"}}}));
    // e1000e 1, the unnamed matched one 3, then named bcmwl 4 and igb 5, then
    // the unnamed one 6; number 2 went to a service without an interface.
    EXPECT_EQ(doc.records("ynx2_asset_nics"),
              (std::vector<Fields>{{{"name", "e1000e"}, {"macaddress", "001b63aa0001"}, {"speed", "1000000000"}},
                                   {{"name", "Unknown3"}, {"macaddress", "001b63aa0003"}, {"speed", ""}},
                                   {{"name", "bcmwl"}, {"macaddress", "001b63aa0002"}, {"speed", ""}},
                                   {{"name", "igb"}, {"macaddress", "001b63aa0005"}, {"speed", ""}},
                                   {{"name", "Unknown6"}, {"macaddress", "001b63aa0004"}, {"speed", ""}}}));
    const std::vector<std::string> order = doc.recordNames();
    EXPECT_EQ(order.front(), "ynx2_asset_ipaddresses");
    EXPECT_EQ(order.back(), "ynx2_asset_nics");
}

TEST(NetworkProfileParser, MoreUnmatchedServicesThanInterfacesStillListEveryInterface)
{
    const std::string report = reportOfItems(
        "<dict><key>ip_address</key><array><string>10.1.0.1</string></array></dict>"
        "<dict><key>ip_address</key><array><string>10.1.0.2</string></array></dict>"
        "<dict><key>ip_address</key><array></array></dict>");
    CYNX2NetworkProfileParser parser;
    ASSERT_TRUE(parser.setSystemProfile(report));
    CZQNICInfoX nics;
    nics.list() = {{"", "001b63aa0009", "", -1}};
    CYNX2XMLMaker maker = newMaker();
    ASSERT_TRUE(maker.init());
    parser.parseNetworkProfile(nics, &maker);
    const Document doc = Document::of(maker);
    EXPECT_EQ(doc.records("ynx2_asset_ipaddresses"),
              (std::vector<Fields>{{{"ipv4address", "10.1.0.1"}, {"nic_name", "Unknown1"}},
                                   {{"ipv4address", "10.1.0.2"}, {"nic_name", "Unknown2"}}}));
    EXPECT_EQ(doc.records("ynx2_asset_nics"),
              (std::vector<Fields>{{{"name", "Unknown3"}, {"macaddress", "001b63aa0009"}, {"speed", ""}}}));
}

TEST(SystemProfileParser, AReportCutAtTheSizeLimitIsLogged)
{
    AssetTestRoot root;
    root.profiler({});
    std::string padding;
    for (int i = 0; padding.size() < 600000; ++i)
        padding += "<key>k" + std::to_string(i) + "</key><string>" + std::string(40, 'x') + "</string>";
    root.write("/fixtures/system_profiler/SPHardwareDataType.xml", reportOfItems("<dict>" + padding + "</dict>"));
    CYNX2SystemProfileParser parser;
    EXPECT_FALSE(parser.getSystemProfile("SPHardwareDataType")) << "a cut report does not parse";
    EXPECT_NE(root.agentLog().find("[Asset] The SPHardwareDataType report was cut at 512000 bytes."),
              std::string::npos);
}
