#pragma once
// A fresh system root for the asset collector's tests: the agent's conf
// folder (settings fixtures), the fake system_profiler with its sample
// reports, and helpers to read documents back.
#include "CYNX2Settings.h"
#include "CYNX2XMLMaker.h"
#include "CZQSAMMasterParser.h"
#include "TempSystemRoot.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/SAX/InputSource.h>
#include <sqlite3.h>

#include <filesystem>
#include <unistd.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace asset_test {

namespace fs = std::filesystem;

const std::filesystem::path kFixtures = ASSET_FIXTURES;
const std::filesystem::path kProfilerFixtures = FAKE_SYSTEM_PROFILER_FIXTURES;
const std::filesystem::path kConfFixture = AGENT_CONF_FIXTURES;
const std::string kConf = "/usr/local/VelmoMacAgent/conf/";
const std::string kSpool = "/var/spool/VelmoMacAgent/";

inline std::string fixture(const std::filesystem::path &path)
{
    return TempSystemRoot::read(path.string());
}

class AssetTestRoot : public TempSystemRoot
{
public:
    AssetTestRoot()
    {
        CYNX2Settings::resetForTesting();
        CZQSAMMasterParser::setSAMFileForTesting("");
        mkdir(kConf);
        mkdir(kSpool);
        mkdir("/var/log/VelmoMacAgent");
        mkdir("/fake");
        for (const auto &entry : std::filesystem::directory_iterator(kConfFixture))
            std::filesystem::copy_file(entry.path(), path(kConf + entry.path().filename().string()));
    }
    ~AssetTestRoot() { CYNX2Settings::resetForTesting(); }

    // setting.conf with `general` as the body of its <general> element.
    void settings(const std::string &general) const
    {
        write(kConf + "setting.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" "
                                      "type=\"setting\"><general>" +
                                          general + "</general></ynx2>\r\n");
        CYNX2Settings::resetForTesting();
    }

    // The fake tool with the four sample reports (or those named).
    void profiler(const std::vector<std::string> &reports = {"SPHardwareDataType", "SPSoftwareDataType",
                                                             "SPNetworkDataType", "SPMemoryDataType"}) const
    {
        mkdir("/usr/sbin");
        std::filesystem::create_symlink(FAKE_SYSTEM_PROFILER, path("/usr/sbin/system_profiler"));
        mkdir("/fixtures/system_profiler");
        for (const std::string &report : reports)
            write("/fixtures/system_profiler/" + report + ".xml", fixture(kProfilerFixtures / (report + ".xml")));
    }

    std::string agentLog() const { return read(path("/var/log/VelmoMacAgent/agent.log")); }

    // One of everything the collector reports: the sample reports, two
    // interfaces (one the network report names), a disk and its volume,
    // sam.conf with the registration file, an application, two fonts, an
    // installed package and a preference file; "alice" at the console.
    void layMachine() const
    {
        profiler();
        write("/etc/passwd", "alice:x:" + std::to_string(geteuid()) + ":20::/Users/alice:/bin/zsh\n");
        write("/dev/console", "");
        // Interfaces: en0 of the network report, and one no service names.
        write("/sys/class/net/eth0/ifindex", "2\n");
        write("/sys/class/net/eth0/type", "1\n");
        write("/sys/class/net/eth0/address", "00:1b:63:aa:00:01\n");
        write("/sys/class/net/eth0/speed", "1000\n");
        mkdir("/sys/bus/pci/drivers/e1000e");
        mkdir("/sys/class/net/eth0/device");
        fs::create_symlink(path("/sys/bus/pci/drivers/e1000e"), path("/sys/class/net/eth0/device/driver"));
        write("/sys/class/net/wlan0/ifindex", "3\n");
        write("/sys/class/net/wlan0/address", "00:1b:63:aa:00:09\n");
        // Storage and the root volume.
        const std::string disk = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
        write(disk + "/model", "APPLE SSD SM0256\n");
        write(disk + "/block/sda/size", "1000\n");
        mkdir("/sys/class/block");
        fs::create_directory_symlink(path(disk), path(disk + "/block/sda/device"));
        fs::create_directory_symlink(path(disk + "/block/sda"), path("/sys/class/block/sda"));
        write("/proc/self/mountinfo", "22 1 8:1 / / rw - hfsplus /dev/sda1 rw\n");
        // Software: sam.conf with the registration file, an application, fonts.
        write(kConf + "sam.conf", fixture(kFixtures / "sam.conf"));
        write("/Library/Application Support/Adobe/Adobe Registration Database",
              fixture(kFixtures / "Adobe Registration Database"));
        write("/Applications/Adobe Illustrator.app/Contents/Info.plist",
              "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>11.0</string></dict></plist>");
        write("/Library/Fonts/Arial.ttf", "x");
        write("/Users/alice/Library/Fonts/Mine.otf", "x");
        write("/var/lib/dpkg/status", "Package: bash\nStatus: install ok installed\nVersion: 5.2\n");
        write("/Library/Preferences/com.apple.loginwindow.plist",
              "<plist version=\"1.0\"><dict><key>lastUserName</key><string>alice</string></dict></plist>");
    }
};

// A parsed document that the test owns.
// A document read back: parsed from text, or a maker's own (not owned).
struct Document
{
    Poco::AutoPtr<Poco::XML::Document> document;
    Poco::XML::Element *rootElement = nullptr;

    static Document parse(const std::string &xml)
    {
        Poco::XML::DOMParser parser;
        std::istringstream in(xml);
        Poco::XML::InputSource source(in);
        Document d;
        d.document = parser.parse(&source);
        d.rootElement = d.document->documentElement();
        return d;
    }
    static Document of(const CYNX2XMLMaker &maker)
    {
        Document d;
        d.rootElement = maker.getRoot();
        return d;
    }

    Poco::XML::Element *root() const { return rootElement; }
    // The record elements' names in document order.
    std::vector<std::string> recordNames() const
    {
        std::vector<std::string> names;
        for (Poco::XML::Node *n = root()->firstChild(); n; n = n->nextSibling())
            if (n->nodeType() == Poco::XML::Node::ELEMENT_NODE)
                names.push_back(n->nodeName());
        return names;
    }
    // Each record named `tag` as its (field, text) pairs.
    std::vector<std::vector<std::pair<std::string, std::string>>> records(const std::string &tag) const
    {
        std::vector<std::vector<std::pair<std::string, std::string>>> out;
        for (Poco::XML::Node *n = root()->firstChild(); n; n = n->nextSibling()) {
            if (n->nodeType() != Poco::XML::Node::ELEMENT_NODE || n->nodeName() != tag)
                continue;
            std::vector<std::pair<std::string, std::string>> fields;
            for (Poco::XML::Node *f = n->firstChild(); f; f = f->nextSibling())
                if (f->nodeType() == Poco::XML::Node::ELEMENT_NODE)
                    fields.emplace_back(f->nodeName(), f->innerText());
            out.push_back(fields);
        }
        return out;
    }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One row of the domain_data table of Adobe's product cache.
struct AdobeCacheRow
{
    std::string domain, subDomain, key, value;
};

// Writes Adobe's product cache database at `file` (its folders made) with
// `rows`, through the SQLite C API as Adobe's programs write it.
inline bool writeAdobeCache(const std::string &file, const std::vector<AdobeCacheRow> &rows)
{
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "CREATE TABLE domain_data (domain TEXT, subDomain TEXT, key TEXT, value TEXT)",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const AdobeCacheRow &row : rows) {
        sqlite3_stmt *stmt = nullptr;
        ok = ok && sqlite3_prepare_v2(db, "INSERT INTO domain_data VALUES (?,?,?,?)", -1, &stmt, nullptr) == SQLITE_OK;
        const std::string *values[] = {&row.domain, &row.subDomain, &row.key, &row.value};
        for (int i = 0; ok && i < 4; ++i)
            sqlite3_bind_text(stmt, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return ok;
}

// A document maker of the asset program whose log goes nowhere.
inline CYNX2XMLMaker newMaker()
{
    return CYNX2XMLMaker("asset", "1.4", "/nonexistent/.assets.log");
}

} // namespace asset_test
