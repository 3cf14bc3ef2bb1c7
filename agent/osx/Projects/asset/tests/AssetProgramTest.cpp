#include "AssetTestRoot.h"

#include "CYNX2AssetCollectorMacX.h"
#include "CZQClock.h"
#include "CZQDateUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace asset_test;
namespace fs = std::filesystem;

namespace {

// Runs the collector under the current system root; its exit status, or -1
// when it did not end within the bound (it is killed then).
int runCollector(int seconds = 60)
{
    char *argv[] = {const_cast<char *>(ASSET_PROGRAM), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, ASSET_PROGRAM, nullptr, nullptr, argv, environ) != 0)
        return -2;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd fd{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && ::poll(&fd, 1, seconds * 1000) == 1;
    if (pidfd >= 0)
        ::close(pidfd);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> spoolFiles(const TempSystemRoot &root)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(root.path(kSpool)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A machine with one of everything the collector reports.
class MachineRoot : public AssetTestRoot
{
public:
    MachineRoot() { layMachine(); }

    void settingsOfType(int type) const
    {
        settings("<general_get_asset_type>" + std::to_string(type) +
                 "</general_get_asset_type><general_get_plist><flg>1</flg><plist_file_path>" +
                 path("/Library/Preferences/com.apple.loginwindow.plist") +
                 "</plist_file_path><plist_key>lastUserName</plist_key></general_get_plist>");
    }

    Document document() const
    {
        const std::vector<std::string> files = spoolFiles(*this);
        if (files.size() != 1)
            return Document{};
        return Document::parse(read(path(kSpool + files[0])));
    }
};

} // namespace

TEST(AssetProgram, OneCompleteDocumentWithEveryRecordKindInOrder)
{
    MachineRoot root;
    root.settingsOfType(1);
    ASSERT_EQ(runCollector(), 0);

    const std::vector<std::string> files = spoolFiles(root);
    ASSERT_EQ(files.size(), 1u) << "one file, no hidden one left";
    EXPECT_TRUE(std::regex_match(files[0], std::regex("assets[0-9]{12}000\\.log"))) << files[0];
    const Document doc = root.document();
    ASSERT_TRUE(doc.root());
    EXPECT_EQ(doc.root()->getAttribute("ver"), "1.4");
    EXPECT_EQ(doc.root()->getAttribute("type"), "asset");

    // Records in the document's fixed order, each kind once or more in a run.
    std::vector<std::string> kinds;
    for (const std::string &name : doc.recordNames())
        if (kinds.empty() || kinds.back() != name)
            kinds.push_back(name);
    EXPECT_EQ(kinds, (std::vector<std::string>{"ynx2_asset_logs", "ynx2_asset_computers",
                                               "ynx2_asset_operatingsystems", "ynx2_asset_ipaddresses",
                                               "ynx2_asset_nics", "ynx2_asset_cpus", "ynx2_asset_memories",
                                               "ynx2_asset_volumes", "ynx2_asset_strages",
                                               "ynx2_asset_adobe_applications", "ynx2_asset_applications",
                                               "ynx2_asset_fonts", "ynx2_asset_plists"}));

    const Fields header = doc.records("ynx2_asset_logs").at(0);
    ASSERT_EQ(header.size(), 3u);
    EXPECT_EQ(header[0].first, "collected");
    EXPECT_TRUE(std::regex_match(header[0].second, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    EXPECT_EQ(header[1].first, "utc_diftime");
    EXPECT_EQ(header[2], (std::pair<std::string, std::string>{"user_name", "alice"}));

    EXPECT_EQ(doc.records("ynx2_asset_computers"),
              (std::vector<Fields>{{{"name", "alices-mac"}, {"type", "MacBookPro11,1"}, {"serial", "C02LK0ABFH00"}}}));
    EXPECT_EQ(doc.records("ynx2_asset_operatingsystems"), (std::vector<Fields>{{{"name", "macOS 10.15.7 (19H2)"}}}));
    EXPECT_EQ(doc.records("ynx2_asset_ipaddresses"),
              (std::vector<Fields>{{{"ipv4address", "10.0.0.5"}, {"nic_name", "e1000e"}},
                                   {{"ipv4address", "192.168.1.23"}, {"nic_name", "Unknown2"}}}));
    EXPECT_EQ(doc.records("ynx2_asset_nics"),
              (std::vector<Fields>{{{"name", "e1000e"}, {"macaddress", "001b63aa0001"}, {"speed", "1000000000"}},
                                   {{"name", "wlan0"}, {"macaddress", "001b63aa0009"}, {"speed", ""}}}));
    EXPECT_EQ(doc.records("ynx2_asset_cpus"), (std::vector<Fields>{{{"name", "Intel Core i5"}, {"speed", "2400000000"}}}));
    EXPECT_EQ(doc.records("ynx2_asset_memories").size(), 2u);
    const auto volumes = doc.records("ynx2_asset_volumes");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0][0], (std::pair<std::string, std::string>{"name", "/"}));
    EXPECT_EQ(volumes[0][1], (std::pair<std::string, std::string>{"system", "HFS Plus"}));
    EXPECT_EQ(doc.records("ynx2_asset_strages"),
              (std::vector<Fields>{{{"name", "APPLE SSD SM0256"}, {"transfer", "SATA"}, {"type", ""}, {"speed", ""}}}));
    EXPECT_EQ(doc.records("ynx2_asset_adobe_applications").size(), 3u);
    EXPECT_EQ(doc.records("ynx2_asset_adobe_applications")[1],
              (Fields{{"productname", "Adobe Creative Suite 2"}, {"serialkey", "0118-5275-4356-5401-6793-3172"},
                      {"is_suite", "1"}}));
    EXPECT_EQ(doc.records("ynx2_asset_applications"),
              (std::vector<Fields>{{{"name", "Adobe Illustrator.app"}, {"version", "11.0"},
                                    {"path", root.path("/Applications/Adobe Illustrator.app")},
                                    {"serialkey", "0244-9659-2253-4398-4488-3084"},
                                    {"productname", "Adobe Creative Suite Premium"}},
                                   {{"name", "bash"}, {"version", "5.2"}, {"path", ""}, {"serialkey", ""},
                                    {"productname", ""}}}));
    std::vector<std::string> fontPaths;
    for (const Fields &font : doc.records("ynx2_asset_fonts"))
        fontPaths.push_back(font[1].second);
    EXPECT_EQ(fontPaths, (std::vector<std::string>{root.path("/Library/Fonts/Arial.ttf"),
                                                   root.path("/Users/alice/Library/Fonts/Mine.otf")}));
    EXPECT_EQ(doc.records("ynx2_asset_plists").size(), 1u);

    const std::string log = root.agentLog();
    EXPECT_NE(log.find("[Asset] Begin collection."), std::string::npos);
    EXPECT_NE(log.find("[Asset] End collection."), std::string::npos);
}

TEST(AssetProgram, AssetType2WalksEveryLocalVolume)
{
    MachineRoot root;
    root.settingsOfType(2);
    ASSERT_EQ(runCollector(), 0);
    const Document doc = root.document();
    ASSERT_TRUE(doc.root());
    std::vector<std::string> fonts, applications;
    for (const Fields &font : doc.records("ynx2_asset_fonts"))
        fonts.push_back(font[1].second);
    for (const Fields &application : doc.records("ynx2_asset_applications"))
        applications.push_back(application[2].second);
    std::sort(fonts.begin(), fonts.end());
    EXPECT_EQ(fonts, (std::vector<std::string>{"//Library/Fonts/Arial.ttf", "//Users/alice/Library/Fonts/Mine.otf"}));
    EXPECT_EQ(applications, (std::vector<std::string>{"//Applications/Adobe Illustrator.app"}))
        << "no installed packages in the walk of every volume";
}

TEST(AssetProgram, WithoutReportsTheDocumentStillHasItsHeader)
{
    MachineRoot root;
    root.settingsOfType(0);
    root.write("/fake/system_profiler.empty", "");
    ASSERT_EQ(runCollector(), 0);
    const Document doc = root.document();
    ASSERT_TRUE(doc.root());
    EXPECT_EQ(doc.recordNames().at(0), "ynx2_asset_logs");
    EXPECT_TRUE(doc.records("ynx2_asset_computers").empty());
    EXPECT_TRUE(doc.records("ynx2_asset_cpus").empty());
    EXPECT_TRUE(doc.records("ynx2_asset_ipaddresses").empty());
    EXPECT_EQ(doc.records("ynx2_asset_nics").size(), 2u) << "interfaces come from the system";
}

TEST(AssetProgram, SettingsThatCannotBeLoadedEndTheProgramWithoutAFile)
{
    MachineRoot root;
    fs::remove(root.path(kConf + "system.conf"));
    EXPECT_EQ(runCollector(), 1);
    EXPECT_TRUE(spoolFiles(root).empty());
    EXPECT_NE(root.agentLog().find("E "), std::string::npos);
    EXPECT_NE(root.agentLog().find("[Asset] Collection failed"), std::string::npos);
    EXPECT_EQ(root.agentLog().find("[Asset] End collection."), std::string::npos);
}

namespace {

class FixedClock : public CZQClock
{
public:
    explicit FixedClock(int64_t seconds) : mSeconds(seconds) {}
    int64_t now() const override { return mSeconds; }

private:
    int64_t mSeconds;
};

} // namespace

TEST(AssetCollector, TheFinalNameNeverReplacesADocumentNotYetSent)
{
    MachineRoot root;
    root.settingsOfType(0);
    const FixedClock clock(1766000000);
    CYNX2XMLMaker::setFileCounter(0);
    {
        CYNX2AssetCollectorMacX collector;
        collector.assetMaker().setClock(&clock);
        ASSERT_EQ(collector.run(nullptr), 0);
        ASSERT_FALSE(collector.finalFileName().empty());
        EXPECT_EQ(fs::path(collector.finalFileName()).filename().string(),
                  "assets" + CZQDateUtils::dateValueToString(1766000000, CZQDateUtils::YYMMDDHHMMSS, true) + "000.log");
    }
    const std::vector<std::string> first = spoolFiles(root);
    ASSERT_EQ(first.size(), 1u);
    root.write(kSpool + first[0], "unsent");

    // A second run in the same second takes another name; the unsent one stays.
    CYNX2XMLMaker::setFileCounter(0);
    CYNX2AssetCollectorMacX collector;
    collector.assetMaker().setClock(&clock);
    EXPECT_EQ(collector.run(nullptr), 0);
    const std::vector<std::string> second = spoolFiles(root);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(fs::path(collector.finalFileName()).filename().string(), second[1]);
    EXPECT_EQ(TempSystemRoot::read(root.path(kSpool + first[0])), "unsent");
}
