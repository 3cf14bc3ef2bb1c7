#include "CTempFile.h"
#include "CYNX2ChromeDBAccessLog.h"
#include "CYNX2FirefoxAccessLog.h"
#include "CYNX2SafariAccessLogX.h"
#include "CYNX2SafariDBAccessLog.h"
#include "CYNX2inifile.h"
#include "OplogTestSupport.h"
#include "WebHistoryFixtures.h"

#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

using namespace oplog_test;
using namespace web_test;
namespace fs = std::filesystem;

namespace {

struct Visit
{
    std::string collected, url, title;
    bool operator==(const Visit &o) const { return collected == o.collected && url == o.url && title == o.title; }
};
std::ostream &operator<<(std::ostream &out, const Visit &v)
{
    return out << "{" << v.collected << " " << v.url << " '" << v.title << "'}";
}
using Visits = std::vector<Visit>;

// A session of the root program as the web loggers see it: alice's home,
// the spool folder and the document.
class WebLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.mkdir("/var/spool/VelmoMacAgent");
        CYNX2Settings::setCurrentHomeDir(root.home());
        ASSERT_TRUE(maker.init());
        CYNX2OperationLoggerX::setXMLMaker(&maker);
    }
    void TearDown() override
    {
        CYNX2OperationLoggerX::setXMLMaker(nullptr);
        CYNX2Settings::setCurrentHomeDir("");
        // Every copy went with its step.
        EXPECT_EQ(filesIn(root.path("/var/spool/VelmoMacAgent")), std::vector<std::string>{});
    }
    // The web records written since the last take, checked for their shape.
    Visits take()
    {
        Visits out;
        std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
        for (Poco::XML::Node *record = maker.getRoot()->firstChild(); record; record = record->nextSibling()) {
            if (record->nodeName() != CYNX2WebAccessLog::WEB_LOG_TAG)
                continue;
            Visit visit;
            std::string names;
            for (Poco::XML::Node *field = record->firstChild(); field; field = field->nextSibling()) {
                names += field->nodeName() + ",";
                if (field->nodeName() == "command")
                    EXPECT_EQ(field->innerText(), "WEB_ACCESS");
                else if (field->nodeName() == "collected")
                    visit.collected = field->innerText();
                else if (field->nodeName() == "url")
                    visit.url = field->innerText();
                else if (field->nodeName() == "title")
                    visit.title = field->innerText();
            }
            EXPECT_EQ(names, "command,collected,utc_diftime,url,title,");
            out.push_back(visit);
        }
        maker.initOnly();
        return out;
    }
    // One check: the countdown lets one of five steps through.
    static void check(CYNX2WebAccessLog &logger)
    {
        for (int i = 0; i < CYNX2WebAccessLog::CHECK_EVERY; ++i)
            logger.run(nullptr);
    }

    OplogRoot root;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", root.path("/spool/.operation.log"), nullptr};
};

// A logger over a file whose change test and pass the test scripts.
class ScriptedLog : public CYNX2WebAccessLog
{
public:
    void makeDataFilePath() override { ++paths; }
    void getLastAccessTime() override { ++starts; }
    bool hasNewAccess() override
    {
        ++checks;
        return changed;
    }
    bool extractAccessLog(const std::string &, std::list<AccessedSite> &sites) override
    {
        sites = next;
        return !sites.empty();
    }
    int paths = 0, starts = 0, checks = 0;
    bool changed = false;
    std::list<AccessedSite> next;
};

TEST_F(WebLog, ChecksOnTheFirstStepAndThenEveryFifth)
{
    ScriptedLog logger;
    std::vector<int> checkedAt;
    for (int step = 1; step <= 16; ++step) {
        const int before = logger.checks;
        logger.run(nullptr);
        if (logger.checks != before)
            checkedAt.push_back(step);
        logger.changed = !logger.changed; // the outcome does not change the cadence
    }
    EXPECT_EQ(checkedAt, (std::vector<int>{1, 6, 11, 16}));
}

TEST_F(WebLog, RecordsWholeTextsButLogsOnlyTheirLengths)
{
    ScriptedLog logger;
    logger.changed = true;
    const std::string url = "https://example.com/" + std::string(5000, 'u');
    const std::string title = "secret title " + std::string(3000, 't');
    logger.next = {{0, "2024-01-02 03:04:05", url, title}, {0, "2024-01-02 03:04:06", "https://b.example/", ""}};
    const size_t mark = TestLog::mark();
    logger.run(nullptr);
    EXPECT_EQ(take(), (Visits{{"2024-01-02 03:04:05", url, title}, {"2024-01-02 03:04:06", "https://b.example/", ""}}));
    const std::string log = TestLog::since(mark);
    EXPECT_NE(log.find("Web access log.\n\tDate: 2024-01-02 03:04:05\n\tURL: 5020 bytes\n\tTitle: 3013 bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("example.com"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);

    logger.next.clear();
    check(logger);
    EXPECT_EQ(take(), Visits{}) << "an empty pass adds nothing";
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    logger.next = {{0, "2024-01-02 03:04:07", "https://c.example/", ""}};
    check(logger); // between sessions: nowhere to write, nothing breaks
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    EXPECT_EQ(take(), Visits{});
}

// --- private copies ---

TEST_F(WebLog, CopiesComeOnlyFromTheUsersOwnRegularFiles)
{
    const std::string dir = root.home() + "/src/";
    root.write("/Users/alice/src/plain", "bytes");
    fs::create_symlink(root.home() + "/src/plain", dir + "link");
    ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
    fs::create_directory(dir + "folder");
    struct Case
    {
        const char *name;
        uid_t owner;
        bool copied;
    } cases[] = {
        {"plain", getuid(), true},
        {"plain", getuid() + 1, false}, // someone else's
        {"link", getuid(), false},
        {"fifo", getuid(), false}, // must not block either
        {"folder", getuid(), false},
        {"missing", getuid(), false},
    };
    for (const Case &c : cases) {
        std::string made;
        {
            CTempDir tmp(CYNX2Settings::getSpoolDir());
            ASSERT_TRUE(tmp.isOpen());
            made = tmp.path();
            struct stat st;
            ASSERT_EQ(::lstat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            CTempFileS copy(dir, tmp, {c.name}, {}, c.owner);
            EXPECT_EQ(copy.ok(), c.copied) << c.name;
            if (c.copied) {
                EXPECT_EQ(TempSystemRoot::read(copy.paths().front()), "bytes");
                ASSERT_EQ(::lstat(copy.paths().front().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(copy.bytesCopied(), 5u);
            }
            std::string read;
            EXPECT_EQ(readBrowserData(dir + c.name, c.owner, read), c.copied) << c.name;
        }
        EXPECT_FALSE(fs::exists(made)) << "the private folder goes with its step";
    }
    // An optional file that is missing is left out; a required one fails.
    CTempDir tmp(CYNX2Settings::getSpoolDir());
    EXPECT_TRUE(CTempFileS(dir, tmp, {"plain"}, {"missing"}, getuid()).ok());
    EXPECT_FALSE(CTempFileS(dir, tmp, {"missing"}, {"plain"}, getuid()).ok());
}

// --- Safari database ---

class SafariDB : public WebLog
{
protected:
    std::string folder() const { return root.home() + "/Library/Safari/"; }
    std::string wal() const { return folder() + "History.db-wal"; }
};

// 2001-01-01 + 700000000.75 s = 2023-03-08 20:26:40 UTC.
constexpr double kSafariTime = 700000000.75;

TEST_F(SafariDB, RecordsNewVisitsInAscendingOrderWhenTheWalChanges)
{
    SafariHistory history(folder());
    history.item(1, "https://a.example/");
    history.item(2, "https://b.example/");
    history.visit(1, 1, kSafariTime, "A");
    setMtime(wal(), 1700000000);
    ASSERT_TRUE(fs::exists(wal())) << "the writer keeps its log";

    CYNX2SafariDBAccessLog logger;
    check(logger);
    EXPECT_EQ(logger.lastVisitNumber(), 1u) << "the first sighting takes the present visits as recorded";
    EXPECT_EQ(take(), Visits{});

    history.visit(4, 2, kSafariTime + 60, Value());   // no title
    history.visit(3, 1, kSafariTime + 30, "A again");
    history.visit(5, 99, kSafariTime + 90, "no item"); // its item is gone
    history.visit(6, 2, Value(), "no time");
    setMtime(wal(), 1700000000); // the writes, but the old mtime
    check(logger);
    EXPECT_EQ(take(), Visits{}) << "the same mtime: no pass";
    setMtime(wal(), 1700000001);
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-03-08 20:27:10", "https://a.example/", "A again"},
                              {"2023-03-08 20:27:40", "https://b.example/", ""}}));
    EXPECT_EQ(logger.lastVisitNumber(), 4u) << "skipped rows do not move the last number";

    // The history cleared and refilled with lower numbers.
    history.exec("DELETE FROM history_visits");
    history.visit(2, 1, kSafariTime + 120, "after clearing");
    setMtime(wal(), 1700000002, 5);
    check(logger);
    EXPECT_EQ(take(), Visits{});
    EXPECT_EQ(logger.lastVisitNumber(), 2u);
    history.visit(3, 2, kSafariTime + 150, "next");
    setMtime(wal(), 1700000002, 6); // the same second still counts
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-03-08 20:29:10", "https://b.example/", "next"}}));
}

TEST_F(SafariDB, WithoutTheWalOrTheDatabaseNothingIsRecorded)
{
    CYNX2SafariDBAccessLog logger;
    check(logger); // nothing there yet
    {
        SafariHistory history(folder());
        history.item(1, "https://a.example/");
        history.visit(1, 1, kSafariTime, "A");
    } // closed: the last writer checkpoints and removes the log
    ASSERT_FALSE(fs::exists(wal()));
    setMtime(folder() + "History.db", 1700000005);
    check(logger);
    EXPECT_EQ(logger.lastVisitNumber(), 0u) << "History.db alone is not watched";

    // A starting point that could not be read records the whole history.
    root.write("/Users/alice/Library/Safari/History.db-wal", "");
    fs::rename(folder() + "History.db", folder() + "History.db.away");
    check(logger); // first sighting of the log, no database to read
    fs::rename(folder() + "History.db.away", folder() + "History.db");
    setMtime(wal(), 1700000010);
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-03-08 20:26:40", "https://a.example/", "A"}}));
}

// --- Safari property list ---

std::string plistEntry(const std::string &url, const std::string &date, const char *title)
{
    std::string entry = "<dict>";
    if (!url.empty())
        entry += "<key></key><string>" + url + "</string>";
    entry += "<key>lastVisitedDate</key><string>" + date + "</string>";
    if (title)
        entry += std::string("<key>title</key><string>") + title + "</string>";
    return entry + "</dict>";
}

std::string plist(const std::vector<std::string> &entries)
{
    std::string body;
    for (const std::string &e : entries)
        body += e;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>WebHistoryDates</key><array>" +
           body + "</array><key>WebHistoryFileVersion</key><integer>1</integer></dict></plist>\n";
}

TEST_F(WebLog, SafariPropertyListRecordsNewestFirstAndStopsAtTheFirstOldEntry)
{
    const std::string file = "/Users/alice/Library/Safari/History.plist";
    root.write(file, plist({plistEntry("https://old.example/", "700000000.5", "old")}));
    setMtime(root.path(file), 1700000000);
    CYNX2SafariAccessLogX logger;
    check(logger);
    EXPECT_DOUBLE_EQ(logger.lastVisitTime(), 700000000.5);

    const std::string longUrl = "https://long.example/" + std::string(491, 'x'); // 512 bytes
    root.write(file, plist({plistEntry("https://c.example/", "700000300", "C"),
                            plistEntry("https://untitled.example/", "700000250", nullptr),
                            plistEntry("", "700000240", "no address"),
                            plistEntry(longUrl, "700000200", "long"),
                            plistEntry("https://b.example/", "700000100", ""),
                            plistEntry("https://old.example/", "700000000.5", "old"),
                            plistEntry("https://below.example/", "700000900", "further down")}));
    setMtime(root.path(file), 1700000001);
    const size_t mark = TestLog::mark();
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-03-08 20:31:40", "https://c.example/", "C"},
                              {"2023-03-08 20:30:00", "", "long"},
                              {"2023-03-08 20:28:20", "https://b.example/", ""}}));
    const std::string log = TestLog::since(mark);
    EXPECT_NE(log.find("date :2023-03-08 20:31:40 | title:1 bytes | URL  :18 bytes"), std::string::npos) << log;
    EXPECT_EQ(log.find("example"), std::string::npos) << log;
    EXPECT_EQ(log.find("long"), std::string::npos) << log;
    EXPECT_DOUBLE_EQ(logger.lastVisitTime(), 700000300);

    // Every entry newer: all recorded, and the newest becomes the start.
    root.write(file, plist({plistEntry("https://e.example/", "700000500", "E"),
                            plistEntry("https://d.example/", "700000400", "D")}));
    setMtime(root.path(file), 1700000002);
    check(logger);
    EXPECT_EQ(take().size(), 2u);
    setMtime(root.path(file), 1700000003);
    check(logger);
    EXPECT_EQ(take(), Visits{});
}

TEST_F(WebLog, TheSafariDatabaseDecidesWhichSafariLoggerRuns)
{
    EXPECT_FALSE(CYNX2SafariAccessLogX::hasSafariDB());
    root.write("/Users/alice/Library/Safari/History.db", "");
    EXPECT_TRUE(CYNX2SafariAccessLogX::hasSafariDB());
    CYNX2Settings::setCurrentHomeDir("");
    EXPECT_FALSE(CYNX2SafariAccessLogX::hasSafariDB()) << "nobody logged in";
}

// --- Firefox ---

TEST(FirefoxIni, SectionsAreCountedInFileOrderAndTheirLinesTrimmed)
{
    TempSystemRoot root;
    const std::string ini = root.write("/profiles.ini",
                                       "StartWithLastProfile=1\n"
                                       "[General]\n"
                                       "Version=2\n"
                                       "[Profile0]\n"
                                       "Name=default\n"
                                       "IsRelative=1\n"
                                       "Path=Profiles/abc.default\n"
                                       "Default=1\n"
                                       "[Profile1]\n"
                                       " Path = /abs/with blank\t \r\n"
                                       "Default=0\n"
                                       "[Profile2]\n"
                                       "PathX=nothing\n"
                                       "[Empty]\n"
                                       "[Profile3]\n"
                                       "Path=never/found\n");
    struct Case
    {
        int index;
        bool found;
        bool isDefault;
        std::string path;
    } cases[] = {
        {0, true, false, ""}, // [General]: lines before the first header belong to none
        {1, true, true, "Profiles/abc.default"},
        {2, true, false, "/abs/with blank\t"}, // blanks around "=" and at the end go, the tab stays
        {3, true, false, ""},
        {4, false, false, ""}, // a header right after a header
        {5, true, false, "never/found"},
        {6, false, false, ""},
    };
    CYNX2inifile file(ini, getuid());
    for (const Case &c : cases) {
        CYNX2FireFoxIni section;
        EXPECT_EQ(file.getSectionByIndex(c.index, section), c.found) << c.index;
        EXPECT_EQ(section.isDefault, c.isDefault) << c.index;
        EXPECT_EQ(section.path, c.path) << c.index;
    }
    EXPECT_EQ(file.getElement("[Profile0]", "Name"), "default");
    EXPECT_EQ(file.getElement("[Profile1]", "Name"), "");
    EXPECT_FALSE(CYNX2inifile(ini, getuid() + 1).getSectionByIndex(1, *std::make_unique<CYNX2FireFoxIni>()))
        << "someone else's file is not read";
}

class Firefox : public WebLog
{
protected:
    std::string macDir() const { return root.home() + "/Library/Application Support/Firefox/"; }
    std::string linuxDir() const { return root.home() + "/.mozilla/firefox/"; }
};

// 1700000000 s since 1970 = 2023-11-14 22:13:20 UTC.
constexpr int64_t kFirefoxMicros = 1700000000LL * 1000000 + 999999;

TEST_F(Firefox, ProfilesAreReadInIniOrderFromTheirCopiesWithTheWal)
{
    root.write("/elsewhere/keep", "");
    const std::string absolute = root.path("/elsewhere") + "/";
    root.write("/Users/alice/Library/Application Support/Firefox/profiles.ini",
               "[Profile0]\nPath=Profiles/abc.default\n[Profile1]\nPath=" + root.path("/elsewhere") + "\n");
    root.write("/Users/alice/.mozilla/firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=xyz.default-release\n");
    FirefoxPlaces mac(macDir() + "Profiles/abc.default/");
    FirefoxPlaces other(absolute);
    FirefoxPlaces linux(linuxDir() + "xyz.default-release/");
    mac.place(1, "https://mac.example/", "Mac");
    mac.visit(7, 1, kFirefoxMicros);

    CYNX2FirefoxAccessLog logger;
    ASSERT_EQ(logger.profiles().size(), 3u);
    EXPECT_EQ(logger.profiles()[0].directory, macDir() + "Profiles/abc.default/");
    EXPECT_EQ(logger.profiles()[1].directory, absolute);
    EXPECT_EQ(logger.profiles()[2].directory, linuxDir() + "xyz.default-release/");
    EXPECT_EQ(logger.profiles()[0].lastVisit, 7u) << "read through the -wal: nothing is checkpointed";
    check(logger);
    EXPECT_EQ(take(), Visits{});

    linux.place(1, "https://linux.example/", "Linux");
    linux.place(2, "https://untitled.example/", Value());
    linux.visit(1, 1, kFirefoxMicros);
    linux.visit(2, 2, kFirefoxMicros + 61000000);
    linux.visit(3, 42, kFirefoxMicros); // its place is gone
    mac.place(2, "https://mac.example/2", "Mac 2");
    mac.visit(8, 2, kFirefoxMicros + 1000000);
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-11-14 22:13:21", "https://mac.example/2", "Mac 2"},
                              {"2023-11-14 22:13:20", "https://linux.example/", "Linux"},
                              {"2023-11-14 22:14:21", "https://untitled.example/", ""},
                              {"2023-11-14 22:13:20", "", ""}}));
    check(logger);
    EXPECT_EQ(take(), Visits{}) << "nothing changed";

    // A profile added while the logger runs starts at its present visits.
    root.write("/Users/alice/.mozilla/firefox/profiles.ini",
               "[Profile0]\nPath=xyz.default-release\n[Profile1]\nPath=new.profile\n");
    FirefoxPlaces added(linuxDir() + "new.profile/");
    added.place(1, "https://before.example/", "before");
    added.visit(5, 1, kFirefoxMicros);
    check(logger);
    ASSERT_EQ(logger.profiles().size(), 4u);
    EXPECT_EQ(logger.profiles()[3].lastVisit, 5u);
    EXPECT_EQ(take(), Visits{});
}

TEST_F(Firefox, AProfileThatFailsDoesNotLoseTheOthersVisits)
{
    root.write("/Users/alice/.mozilla/firefox/profiles.ini", "[A]\nPath=good\n[B]\nPath=bad\n[C]\nPath=later\n");
    FirefoxPlaces good(linuxDir() + "good/");
    root.write("/Users/alice/.mozilla/firefox/bad/places.sqlite", "");
    FirefoxPlaces later(linuxDir() + "later/");
    CYNX2FirefoxAccessLog logger;
    ASSERT_EQ(logger.profiles().size(), 3u);
    check(logger);

    good.place(1, "https://good.example/", "good");
    good.visit(1, 1, kFirefoxMicros);
    later.place(1, "https://later.example/", "later");
    later.visit(1, 1, kFirefoxMicros);
    root.write("/Users/alice/.mozilla/firefox/bad/places.sqlite", "this is not a database at all, but is long enough");
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-11-14 22:13:20", "https://good.example/", "good"},
                              {"2023-11-14 22:13:20", "https://later.example/", "later"}}));
    EXPECT_EQ(logger.profiles()[0].lastVisit, 1u);
    EXPECT_EQ(logger.profiles()[2].lastVisit, 1u);

    // The history cleared: the last number drops to the newest.
    later.exec("DELETE FROM moz_historyvisits");
    later.visit(1, 1, kFirefoxMicros); // number 1 again: not above the new newest
    check(logger);
    later.visit(2, 1, kFirefoxMicros);
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2023-11-14 22:13:20", "https://later.example/", "later"}}));
}

// --- Chrome ---

TEST_F(WebLog, ChromeProfilesAreDefaultAndProfileFolders)
{
    const std::string mac = "/Users/alice/Library/Application Support/Google/Chrome/";
    for (const char *name : {"Default", "Profile 1", "Profiles", "Profile 12", "default", "Default 2", ".Profile 3",
                             "System Profile", "Guest Profile", "Crashpad"})
        root.mkdir(mac + name);
    root.write(mac + "Profile 9", ""); // a file
    root.mkdir("/Users/alice/.config/chromium/Default");
    root.mkdir("/Users/alice/.config/google-chrome/Profile 2");
    std::vector<std::string> names;
    for (const std::string &dir : CYNX2ChromeDBAccessLog::getChromeDirList(root.home()))
        names.push_back(dir.substr(root.home().size()));
    std::sort(names.begin(), names.begin() + std::min<size_t>(names.size(), 4));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "/Library/Application Support/Google/Chrome/Default/",
                         "/Library/Application Support/Google/Chrome/Profile 1/",
                         "/Library/Application Support/Google/Chrome/Profile 12/",
                         "/Library/Application Support/Google/Chrome/Profiles/",
                         "/.config/chromium/Default/",
                         "/.config/google-chrome/Profile 2/",
                     }));
}

TEST(ChromeTime, ConvertsFrom1601MicrosecondsAndBack)
{
    uint64_t time = 13000000000000000ULL;
    EXPECT_TRUE(CYNX2ChromeDBAccessLog::conv_time2System(time));
    EXPECT_EQ(time, 1355526400u);
    EXPECT_EQ(CYNX2WebAccessLog::utcText(static_cast<int64_t>(time)), "2012-12-14 23:06:40");
    EXPECT_EQ(CYNX2ChromeDBAccessLog::conv_time2Safari(time), 13000000000000000ULL);
    for (uint64_t start : {13000000000000000ULL, 13000000000999999ULL, 13345678901234567ULL}) {
        uint64_t seconds = start;
        CYNX2ChromeDBAccessLog::conv_time2System(seconds);
        EXPECT_EQ(CYNX2ChromeDBAccessLog::conv_time2Safari(seconds), start - start % 1000000) << start;
    }
}

class Chrome : public WebLog
{
protected:
    std::string profile(const std::string &name) const { return root.home() + "/.config/chromium/" + name + "/"; }
};

TEST_F(Chrome, AChangedJournalDrivesAPassOverThatProfile)
{
    ChromeHistory first(profile("Default"));
    first.url(1, "https://a.example/", "A");
    first.visit(1, 1, 13000000000000000LL);
    root.mkdir("/Users/alice/.config/chromium/Profile 1");
    CYNX2ChromeDBAccessLog logger;
    ASSERT_EQ(logger.profiles().size(), 1u) << "a profile without History-journal waits";
    EXPECT_EQ(logger.profiles()[0].lastVisit, 1u);
    check(logger);

    ChromeHistory second(profile("Profile 1"));
    second.url(1, "https://late.example/", "before");
    second.visit(3, 1, 13000000000000000LL);
    first.url(2, "https://b.example/", Value());
    first.url(3, "", "empty url");
    first.url(4, Value(), "null url");
    first.visit(2, 2, 13000000061000000LL);
    first.visit(3, 3, 13000000000000000LL);
    first.visit(4, 4, 13000000000000000LL);
    first.visit(5, 2, 0);                   // no time
    first.visit(6, 77, 13000000000000000LL); // its url row is missing
    setMtime(profile("Default") + "History-journal", 1700000000);
    setMtime(profile("Profile 1") + "History-journal", 1700000000);
    check(logger);
    ASSERT_EQ(logger.profiles().size(), 2u);
    EXPECT_EQ(logger.profiles()[1].lastVisit, 3u) << "found at a check: starts at its present visits";
    EXPECT_EQ(take(), (Visits{{"2012-12-14 23:07:41", "https://b.example/", ""}}));
    EXPECT_EQ(logger.profiles()[0].lastVisit, 2u) << "skipped rows do not move the last number";

    second.visit(4, 1, 13000000000000000LL);
    setMtime(profile("Profile 1") + "History-journal", 1700000001);
    check(logger);
    EXPECT_EQ(take(), (Visits{{"2012-12-14 23:06:40", "https://late.example/", "before"}}));

    first.exec("DELETE FROM visits");
    setMtime(profile("Default") + "History-journal", 1700000002);
    check(logger);
    EXPECT_EQ(logger.profiles()[0].lastVisit, 0u) << "a cleared history";
}

} // namespace
