#include "AssetTestRoot.h"

#include "CYNX2XMLReader.h"
#include "CZQSAMAdobeTextParserMac.h"
#include "CZQSAMCollector.h"
#include "CZQSAMMasterParser.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace asset_test;

namespace {

const std::string kRegistration = "/Library/Application Support/Adobe/Adobe Registration Database";

class SAMRoot : public AssetTestRoot
{
public:
    explicit SAMRoot(bool registration = true)
    {
        write(kConf + "sam.conf", fixture(kFixtures / "sam.conf"));
        if (registration)
            write(kRegistration, fixture(kFixtures / "Adobe Registration Database"));
    }
};

std::string blockText(const std::string &text, const std::vector<size_t> &starts, const std::vector<size_t> &ends,
                      size_t i)
{
    return text.substr(starts[i], ends[i] - starts[i]);
}

} // namespace

TEST(SAM, SerialsDecodeThroughTheTableInto29Characters)
{
    for (size_t row = 0; row < 24; ++row) {
        std::string digits(CZQSAMAdobeParser::CIPHER + row * 10, 10);
        std::sort(digits.begin(), digits.end());
        EXPECT_EQ(digits, "0123456789") << "row " << row << " is a permutation";
    }
    const struct
    {
        const char *encoded;
        bool ok;
        const char *decoded;
    } cases[] = {
        {"000000000000000000000000", true, "2625-2792-5262-9036-3008-4253"},
        {"111111111111111111111111", true, "0118-5275-4356-5401-6793-3172"},
        {"123456789012345678901234", true, "0244-9659-2253-4398-4488-3084"},
        {"123456789012345678901234XYZ", true, "0244-9659-2253-4398-4488-3084"}, // the tail is ignored
        {"12345678901234567890123", false, ""},                                  // 23 digits
        {"12345678901234567890123A", false, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        std::string decoded;
        EXPECT_EQ(CZQSAMAdobeParser::decode(c.encoded, decoded), c.ok) << c.encoded;
        EXPECT_EQ(decoded, c.decoded) << c.encoded;
        if (c.ok) {
            EXPECT_EQ(decoded.size(), 29u);
        }
    }
}

TEST(SAM, DefinitionsAreValidOnlyAtWeight111)
{
    SAMRoot root;
    CYNX2XMLReader reader(root.path(kConf + "sam.conf"), "product");
    CZQSAMMasterParser *master = CZQSAMMasterParser::getCZQSAMMasterParser();
    std::vector<std::string> valid;
    for (unsigned long i = 0; i < reader.getElements()->length(); ++i) {
        OneProduct product;
        if (master->fillProductInfo(reader, i, product))
            valid.push_back(product.id);
    }
    EXPECT_EQ(valid, (std::vector<std::string>{"PS7", "PS7-HEADER", "CS2", "PSCS2", "CSP", "AICS", "NOSERIAL", "DUP2"}));

    OneProduct product;
    ASSERT_TRUE(master->findProductInfo("Adobe Creative Suite", product));
    EXPECT_EQ(product.id, "CS2");
    EXPECT_EQ(product.formalName, "Adobe Creative Suite 2");
    EXPECT_EQ(product.installedName, "Creative Suite");
    EXPECT_EQ(product.dataFormat, "adobeCS2");
    EXPECT_TRUE(product.isPackage);
    ASSERT_TRUE(master->findProductInfo("Adobe InDesign CS", product));
    EXPECT_FALSE(product.isPackage) << "only \"yes\" makes a suite";
    EXPECT_FALSE(master->findProductInfo("Dup", product)) << "the first definition decides";
    EXPECT_FALSE(master->findProductInfo("Other Product", product)) << "two macOS parts";
    EXPECT_FALSE(master->findProductInfo("Adobe Photoshop", product)) << "names compare exactly";
}

TEST(SAM, TheRegistrationFilePartitionsIntoBlocksBySerial)
{
    CZQSAMCollector collector;
    OneProduct product;
    CZQSAMAdobeTextParserMac parser(product, collector);
    const std::string text = "[S]\nSERIAL=1\n[A]\nSERIAL=1\n[{sub}\n[B]\nEPIC_SERIAL=1\n[O]\nSERIAL=2\nx\n"
                             "[None]\nNAME=n\n[Last]\nSERIAL=3\n[{entry}\nK=v\n[Tail]\nSERIAL=3";
    std::vector<size_t> starts, ends;
    ASSERT_EQ(parser.parseProductInfo(text, starts, ends), 3u);
    EXPECT_EQ(blockText(text, starts, ends, 0), "[S]\nSERIAL=1\n[A]\nSERIAL=1\n[{sub}\n[B]\nEPIC_SERIAL=1\n");
    EXPECT_EQ(blockText(text, starts, ends, 1), "[O]\nSERIAL=2\nx\n");
    EXPECT_EQ(blockText(text, starts, ends, 2), "[Last]\nSERIAL=3\n[{entry}\nK=v\n[Tail]\nSERIAL=3");
    EXPECT_EQ(CZQSAMAdobeTextParserMac::findTargetBlock(text, "S", starts, ends), 0);
    EXPECT_EQ(CZQSAMAdobeTextParserMac::findTargetBlock(text, "La", starts, ends), 2) << "a prefix is enough";
    EXPECT_EQ(CZQSAMAdobeTextParserMac::findTargetBlock(text, "A", starts, ends), -1) << "only block starts count";
    EXPECT_EQ(CZQSAMAdobeTextParserMac::findTargetBlock(text, "None", starts, ends), -1) << "no serial: dropped";

    // A value needs its line end inside the range.
    parser.setBlock("SERIAL=123\nSERIAL=456");
    std::string value;
    EXPECT_TRUE(parser.findKeyValue(0, 22, "SERIAL=", value));
    EXPECT_EQ(value, "123");
    EXPECT_FALSE(parser.findKeyValue(11, 11, "SERIAL=", value));
    EXPECT_FALSE(parser.findKeyValue(0, 7, "SERIAL=", value));
}

TEST(SAM, TheCollectorFindsTheProductsOfTheRegistrationFile)
{
    SAMRoot root;
    CZQSAMCollector collector;
    collector.run(nullptr);
    ASSERT_EQ(collector.getCount(), 3);
    const struct
    {
        const char *id, *name, *serial;
        bool suite;
        std::vector<std::string> applications;
    } expected[] = {
        {"PS7", "Adobe Photoshop 7.0", "2625-2792-5262-9036-3008-4253", false, {"Photoshop"}},
        {"CS2", "Adobe Creative Suite 2", "0118-5275-4356-5401-6793-3172", true, {"Adobe Photoshop CS2"}},
        {"CSP", "Adobe Creative Suite Premium", "0244-9659-2253-4398-4488-3084", false, {"Adobe Illustrator"}},
    };
    for (int i = 0; i < 3; ++i) {
        const CZQSAMInfo &info = collector.getSAMInfo(i);
        EXPECT_EQ(info.productId, expected[i].id);
        EXPECT_EQ(info.productName, expected[i].name);
        EXPECT_EQ(info.serial, expected[i].serial);
        EXPECT_EQ(info.isSuite, expected[i].suite);
        EXPECT_EQ(info.applicationNames, expected[i].applications) << info.productId;
    }
    EXPECT_EQ(collector.findSAMInfo("Adobe Illustrator"), 2);
    EXPECT_EQ(collector.findSAMInfo("adobe illustrator"), -1);
}

TEST(SAM, MissingFilesGiveAnEmptyCollector)
{
    {
        SAMRoot root(false);
        CZQSAMCollector collector;
        collector.run(nullptr);
        EXPECT_EQ(collector.getCount(), 0) << "no registration file";
        EXPECT_EQ(root.agentLog().find("### Catch exception"), std::string::npos);
    }
    {
        AssetTestRoot root;
        CZQSAMCollector collector;
        collector.run(nullptr);
        EXPECT_EQ(collector.getCount(), 0);
        EXPECT_NE(root.agentLog().find("E "), std::string::npos);
        EXPECT_NE(root.agentLog().find("### Catch exception at CZQSAMMasterParser::run."), std::string::npos);
        OneProduct product;
        EXPECT_FALSE(CZQSAMMasterParser::getCZQSAMMasterParser()->findProductInfo("x", product));
        EXPECT_NE(root.agentLog().find("### Catch exception at CZQSAMMasterParser::findProductInfo."),
                  std::string::npos);
    }
}

TEST(SAM, SuiteParsersListWhatFollowsTheSerial)
{
    CZQSAMCollector collector;
    OneProduct product;
    const std::string cs2 = "[Suite]\nEPIC_SERIAL=1\nEPIC_APP=First\nEPIC_APP=Second\nEPIC_APP=Third\n";
    CZQSAMAdobeCS2ParserX suite(product, collector);
    suite.setBlock(cs2);
    std::vector<std::string> names;
    ASSERT_TRUE(suite.getIncludedApplicationNames(cs2.find("EPIC_SERIAL="), 0, cs2.size(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"Second", "Third"}));

    const std::string cs = "[S]\nSERIAL=1\n[A]\nSERIAL=1\n[B]\nSERIAL=1\n";
    CZQSAMAdobeCSParserX premium(product, collector);
    premium.setBlock(cs);
    names.clear();
    ASSERT_TRUE(premium.getIncludedApplicationNames(cs.find("SERIAL="), 0, cs.size(), names));
    EXPECT_EQ(names, (std::vector<std::string>{"A]", "B]"}));

    CZQSAMAdobeTextParserMac single(product, collector);
    single.setBlock("no header\nSERIAL=1\n");
    names.clear();
    EXPECT_FALSE(single.getIncludedApplicationNames(10, 0, 19, names));
}
