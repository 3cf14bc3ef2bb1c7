#include "CYNX2HistoryReaders.h"
#include "CYNX2RootLoggerRegistry.h"
#include "OplogTestSupport.h"
#include "WebHistoryFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace oplog_test;
using namespace web_test;

namespace {

TEST(HistoryReaders, KeepOnlyRowsThatCarryAVisit)
{
    TempSystemRoot root;
    const std::string dir = root.path("/p/");
    ChromeHistory chrome(dir);
    chrome.url(1, "https://a.example/", "A");
    chrome.url(2, "", "no url");
    chrome.url(3, "https://c.example/", "no time", 0);
    chrome.url(4, "https://d.example/", Value());
    std::list<ChromeItem> chromeItems;
    EXPECT_EQ(CYNX2ChromeAccessLog(dir + "History", "select * from urls order by id desc limit 10").getResult(chromeItems),
              2u);
    ASSERT_EQ(chromeItems.size(), 2u);
    EXPECT_EQ(chromeItems.front().id, 4);
    EXPECT_EQ(chromeItems.front().title, "");
    EXPECT_EQ(chromeItems.back().url, "https://a.example/");
    EXPECT_EQ(chromeItems.back().lastVisitTime, 13000000000000000u);

    SafariHistory safari(dir);
    safari.item(1, "https://a.example/");
    safari.visit(1, 1, 700000000.0, "A");
    safari.visit(2, 9, 700000001.0, "no item");
    safari.visit(3, 1, Value(), "no time");
    std::list<Safari8Item> safariItems;
    EXPECT_EQ(CYNX2Safari8AccessLog(dir + "History.db", "SELECT history_visits.id, visit_time, title, url from "
                                                         "history_visits left join history_items on "
                                                         "history_visits.history_item = history_items.id")
                  .getResult(safariItems),
              1u);
    ASSERT_EQ(safariItems.size(), 1u);
    EXPECT_EQ(safariItems.front().visitTime, "700000000.0");

    std::list<ChromeItem> none;
    EXPECT_EQ(CYNX2ChromeAccessLog(root.path("/missing/History"), "select * from urls").getResult(none), 0u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/missing"))) << "a missing database is not created";
    EXPECT_EQ(CYNX2ChromeAccessLog(dir + "History", "select * from no_such_table").getResult(none), 0u);
}

TEST(HistoryReaders, LastAccessTimesRoundTripThroughTheirRuntimeFiles)
{
    OplogRoot root;
    CYNX2ChromeAccessLog chrome(root.path("/none"), "select 1");
    CYNX2Safari8AccessLog safari(root.path("/none"), "select 1");
    EXPECT_EQ(chrome.getLastAccessTime(), 0u);
    chrome.setLastAccessTime(13000000000000000ULL);
    safari.setLastAccessTime(18446744073709551615ULL);
    EXPECT_EQ(chrome.getLastAccessTime(), 13000000000000000ULL);
    EXPECT_EQ(safari.getLastAccessTime(), 18446744073709551615ULL);
    const std::string text = TempSystemRoot::read(root.path(kConf + "AgentRuntime.conf"));
    EXPECT_NE(text.find("<lastChromeTime>13000000000000000</lastChromeTime>"), std::string::npos) << text;
    EXPECT_NE(text.find("runTimeData"), std::string::npos) << text;
    root.write(kConf + "AgentRuntimeSafari8.conf", "<ynx2><lastSafari8Time>-3</lastSafari8Time></ynx2>");
    EXPECT_EQ(safari.getLastAccessTime(), 0u);
}

TEST(HistoryDiagnostic, LogsIdsTimesAndLengthsOfEveryAccountOnlyWithWebLoggingOn)
{
    OplogRoot root;
    CYNX2Settings::setCurrentHomeDir(root.home());
    root.mkdir("/var/spool/VelmoMacAgent");
    SafariHistory safari(root.home() + "/Library/Safari/");
    safari.item(1, "https://private.example/path");
    safari.visit(41, 1, 700000000.5, "Private title");
    ChromeHistory chrome(root.home() + "/.config/google-chrome/Default/");
    chrome.url(9, "https://chrome-private.example/", "Chrome title");

    root.setSetting("operation_web", "0");
    CYNX2Settings::setCurrentHomeDir(root.home());
    size_t mark = TestLog::mark();
    CYNX2RootLoggerRegistry::runSessionStart();
    EXPECT_EQ(TestLog::since(mark).find("[OperationLogR][safari]"), std::string::npos);

    root.setSetting("operation_web", "1");
    CYNX2Settings::setCurrentHomeDir(root.home());
    mark = TestLog::mark();
    CYNX2RootLoggerRegistry::runSessionStart();
    const std::string log = TestLog::since(mark);
    EXPECT_NE(log.find("[OperationLogR][safari] hist file : " + root.home() +
                       "/Library/Safari/History.db, copy data result : 1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[OperationLogR][safari] debug log size:1. file :"), std::string::npos) << log;
    EXPECT_NE(log.find("[OperationLogR][safari]\tprevious log [42]:ts=2023-03-08 20:26:40 |tiyle:13 bytes |url:28 bytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[OperationLogR][chrome]\tprevious log [10]:ts=2012-12-14 23:06:40 |tiyle:12 bytes |url:31 bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("private"), std::string::npos) << log;
    EXPECT_EQ(log.find("title"), std::string::npos) << log;
    EXPECT_EQ(filesIn(root.path("/var/spool/VelmoMacAgent")), std::vector<std::string>{});
    EXPECT_EQ(filesIn(root.home() + "/.config/google-chrome/Default"), (std::vector<std::string>{"History", "History-journal"}))
        << "read in place, read-only: nothing left beside it";
    CYNX2Settings::setCurrentHomeDir("");
}

} // namespace
