#include "AssetTestRoot.h"

#include "CZQAdobeAppCollector.h"
#include "CZQSAMAdobeSQLiteParserX.h"
#include "CZQSAMCollector.h"
#include "CZQSAMMasterParser.h"

#include <gtest/gtest.h>

#include <functional>

using namespace asset_test;

namespace {

const std::string kCache = CZQSAMAdobeSQLiteParserX::CACHE_DB;
const std::string kSerialA = "123456789012345678901234";
const std::string kSerialB = "987654321098765432109876";
const std::string kSerialC = "111122223333444455556666";
const std::string kSerialD = "000011112222333344445555";

std::string decoded(const std::string &serial)
{
    std::string out;
    EXPECT_TRUE(CZQSAMAdobeParser::decode(serial, out)) << serial;
    return out;
}

std::string product(const std::string &id, const std::string &formal, const std::string &format,
                    const std::string &installed, const std::string &registered, bool package = false)
{
    return "<product><id>" + id + "</id><formalName>" + formal + "</formalName><dataFormat>" + format +
           "</dataFormat><isPackage>" + (package ? "yes" : "no") + "</isPackage><mac><installedName>" + installed +
           "</installedName><registeredName>" + registered + "</registeredName></mac></product>";
}

using Row = AdobeCacheRow;

// The four product generations of Adobe's cache as the parsers read them.
std::vector<Row> cacheRows()
{
    return {
        {"IDF", "{|}Photoshop-CS3-Mac-GM", "LineCU 3", "Adobe Photoshop CS3"},
        {"IDF", "{|}Photoshop-CS3-Mac-GM", "EPIC_SERIAL", kSerialA},
        {"IDF", "{|}Photoshop-CS3-Mac-GM", "LineCU 4", "9876"},
        {"IDF", "{|}Photoshop-CS3-Mac-GM", "Photoshop-CS3-Mac-GM", "licensed"},
        {"FLMap", "DesignPremium-CS4-Mac-GM", "SN", kSerialB},
        {"FLMap", "Other", "DesignPremium-CS4-Mac-GM", "DesignSuitePremium"},
        {"ALM", "DesignPremium-CS4-Mac-GM", "ALM_LicInfo_EpicAppName_DesignSuitePremium",
         "Adobe Creative Suite 4 Design Premium"},
        {"FLMap", "DesignPremium-CS4-Mac-GM", "Photoshop-CS4-Mac-GM", "licensed"},
        {"FLMap", "DesignPremium-CS4-Mac-GM", "Unknown-CS4-Mac-GM", "licensed"},
        {"FLMap", "DesignPremium-CS4-Mac-GM", "Illustrator-CS4-Mac-GM", "licensed"},
        {"FLMap", "Photoshop-CS5-Mac-GM", "SN", kSerialC},
        {"FLMap", "Other", "Photoshop-CS5-Mac-GM", "Photoshop"},
        {"ALM", "Photoshop-CS5-Mac-GM", "ALM_LicInfo_EpicAppName_Photoshop", "Adobe Photoshop CS5"},
        {"FLMap", "Photoshop-CS5-Mac-GM", "Photoshop-CS5-Mac-GM", "licensed"},
        {"FLMap", "Photoshop-CS5.5-Mac-GM", "SN", kSerialD},
        {"FLMap", "Other", "Photoshop-CS5.5-Mac-GM", "Photoshop55"},
        {"ALM", "Photoshop-CS5.5-Mac-GM", "ALM_LicInfo_EpicAppName_Photoshop55", "Adobe Photoshop CS5.5"},
        {"FLMap", "Photoshop-CS5.5-Mac-GM", "Photoshop-CS5.5-Mac-GM", "licensed"},
        // The product names of the serials, for the application collector.
        {"FLMap", kSerialB, "PPAPP", "Design Premium CS4"},
        {"FLMap", kSerialC, "PPAPP", "Photoshop CS5"},
    };
}

class AdobeRoot : public AssetTestRoot
{
public:
    AdobeRoot()
    {
        write(kConf + "sam.conf",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sam><products>" +
                  product("PS3", "Adobe Photoshop CS3 (formal)", "adobeCS3", "Photoshop CS3.app", "Adobe Photoshop CS3") +
                  product("DP4", "Adobe Design Premium CS4", "adobeCS4", "Design Premium.app",
                          "Adobe Creative Suite 4 Design Premium", true) +
                  product("PS5", "Adobe Photoshop CS5", "adobeCS5", "Photoshop CS5.app", "Adobe Photoshop CS5") +
                  product("PS55", "Adobe Photoshop CS5.5", "adobeCS5.5", "Photoshop CS5.5.app", "Adobe Photoshop CS5.5") +
                  product("PS4", "Photoshop CS4", "adobeFuture", "Photoshop CS4.app", "Photoshop-CS4-Mac-GM") +
                  product("AI4", "Illustrator CS4", "adobeFuture", "Illustrator CS4.app", "Illustrator-CS4-Mac-GM") +
                  product("PS5A", "Photoshop CS5 app", "adobeFuture", "Photoshop CS5.app", "Photoshop-CS5-Mac-GM") +
                  "</products></sam>\n");
    }
    void cache(const std::vector<Row> &rows) const { ASSERT_TRUE(writeAdobeCache(path(kCache), rows)); }
};

struct Found
{
    std::string id, name, serial;
    bool suite;
    std::vector<std::string> applications;
    bool operator==(const Found &o) const
    {
        return id == o.id && name == o.name && serial == o.serial && suite == o.suite && applications == o.applications;
    }
};
std::ostream &operator<<(std::ostream &out, const Found &f)
{
    out << "{" << f.id << " '" << f.name << "' " << f.serial << (f.suite ? " suite" : "");
    for (const std::string &a : f.applications)
        out << " " << a;
    return out << "}";
}

std::vector<Found> collect()
{
    CZQSAMCollector collector;
    collector.run(nullptr);
    std::vector<Found> out;
    for (int i = 0; i < collector.getCount(); ++i) {
        const CZQSAMInfo &info = collector.getSAMInfo(i);
        out.push_back({info.productId, info.productName, info.serial, info.isSuite, info.applicationNames});
    }
    return out;
}

TEST(AdobeCache, EachGenerationFindsItsProductSerialAndLicensedApplications)
{
    AdobeRoot root;
    root.cache(cacheRows());
    const std::vector<Found> all = {
        {"PS3", "Adobe Photoshop CS3 (formal)", "9876" + decoded(kSerialA).substr(4), false, {}},
        {"DP4", "Adobe Design Premium CS4", decoded(kSerialB), true, {"Photoshop CS4.app", "Illustrator CS4.app"}},
        {"PS5", "Adobe Photoshop CS5", decoded(kSerialC), false, {"Photoshop CS5.app"}},
        {"PS55", "Adobe Photoshop CS5.5", decoded(kSerialD), false, {}},
    };
    EXPECT_EQ(collect(), all);

    // Each change of the cache and the results it leaves.
    struct Case
    {
        const char *name;
        std::function<void(std::vector<Row> &)> change;
        std::vector<Found> expected;
    };
    auto set = [](const std::string &key, const std::string &value) {
        return [=](std::vector<Row> &rows) {
            for (Row &row : rows)
                if (row.key == key)
                    row.value = value;
        };
    };
    auto drop = [](const std::string &key) {
        return [=](std::vector<Row> &rows) {
            std::erase_if(rows, [&](const Row &row) { return row.key == key; });
        };
    };
    Found cs3Plain = all[0];
    cs3Plain.serial = decoded(kSerialA);
    const Case cases[] = {
        {"a name differing in case", set("LineCU 3", "Adobe PHOTOSHOP CS3"), {all[1], all[2], all[3]}},
        {"no first group", drop("LineCU 4"), {cs3Plain, all[1], all[2], all[3]}},
        {"a first group too short", set("LineCU 4", "98"), {cs3Plain, all[1], all[2], all[3]}},
        {"a serial that does not decode", set("EPIC_SERIAL", "12345"), {all[1], all[2], all[3]}},
        {"an empty CS5.5 serial",
         [](std::vector<Row> &rows) {
             for (Row &row : rows)
                 if (row.key == "SN" && row.subDomain == "Photoshop-CS5.5-Mac-GM")
                     row.value = "";
         },
         {all[0], all[1], all[2]}},
        {"nothing licensed",
         [](std::vector<Row> &rows) { std::erase_if(rows, [](const Row &row) { return row.value == "licensed"; }); },
         {}},
    };
    for (const Case &c : cases) {
        fs::remove(root.path(kCache));
        std::vector<Row> rows = cacheRows();
        c.change(rows);
        root.cache(rows);
        EXPECT_EQ(collect(), c.expected) << c.name;
    }
}

TEST(AdobeCache, AMissingOrForeignDatabaseGivesNothingAndIsNotCreated)
{
    AdobeRoot root;
    EXPECT_EQ(collect(), std::vector<Found>{});
    CZQAdobeAppCollector adobe;
    EXPECT_EQ(adobe.run(nullptr), 0);
    EXPECT_FALSE(fs::exists(root.path(kCache)));
    EXPECT_FALSE(fs::exists(fs::path(root.path(kCache)).parent_path()));

    root.write(kCache, std::string(4096, 'x')); // not a database
    EXPECT_EQ(collect(), std::vector<Found>{});
    EXPECT_EQ(adobe.run(nullptr), 0);
    EXPECT_EQ(fs::file_size(root.path(kCache)), 4096u);
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(root.path(kCache)).parent_path()), {}), 1)
        << "no journal beside it";
}

TEST(AdobeCache, TheApplicationCollectorListsEverySerialWithAName)
{
    AdobeRoot root;
    std::vector<Row> rows = cacheRows();
    rows.push_back({"FLMap", "Short", "SN", "12345"});
    rows.push_back({"FLMap", "12345", "PPAPP", "Short Product"});
    root.cache(rows);
    CZQAdobeAppCollector adobe;
    ASSERT_EQ(adobe.run(nullptr), 3);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Design Premium CS4", decoded(kSerialB)},
        {"Photoshop CS5", decoded(kSerialC)},
        {"Short Product", "------------"},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(adobe.getSAMInfo(i).productName, expected[static_cast<size_t>(i)].first);
        EXPECT_EQ(adobe.getSAMInfo(i).serial, expected[static_cast<size_t>(i)].second);
    }
}

} // namespace
