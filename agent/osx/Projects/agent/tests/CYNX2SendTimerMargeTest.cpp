#include "AgentLogLines.h"
#include "CYNX2SendTimer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kGolden = fs::path(DAEMON_GOLDEN_DIR);

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// One operation-log file as the loggers write it.
std::string operationLog(const std::string &user, const std::string &version, const std::string &records,
                         const std::string &pcName = "alices-mac")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"" + version +
           "\" type=\"log\">\r\n\t<ynx2_operation_logs>\r\n\t\t<pc_name>" + pcName +
           "</pc_name>\r\n\t\t<user_name>" + user + "</user_name>\r\n\t</ynx2_operation_logs>\r\n" + records +
           "</ynx2>\r\n";
}

std::string record(const std::string &value)
{
    return "\t<ynx2_operation_systems>\r\n\t\t<event>" + value + "</event>\r\n\t</ynx2_operation_systems>\r\n";
}

class Marge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "velmo-marge-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        mRoot = pattern;
        ::setenv("VELMO_SYSTEM_ROOT", mRoot.c_str(), 1);
        fs::create_directories(mRoot + "/var/log/VelmoMacAgent");
        mSpool = mRoot + "/var/spool/VelmoMacAgent/";
        fs::create_directories(mSpool);
        mOptions.spoolDir = mSpool;
        mOptions.capacityKB = 0;
        mOptions.allowedOwner = [](const std::string &, uid_t &owner) {
            owner = ::geteuid();
            return true;
        };
    }

    void TearDown() override
    {
        ::unsetenv("VELMO_SYSTEM_ROOT");
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    std::string input(const std::string &name, const std::string &content)
    {
        const std::string path = mSpool + name;
        writeFile(path, content);
        return path;
    }

    // The merge documents, by bare name.
    std::vector<std::string> documents()
    {
        std::vector<std::string> names;
        if (fs::exists(mSpool + "marge"))
            for (const auto &entry : fs::directory_iterator(mSpool + "marge"))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // "alice_0002" for mrgoperation_alice_<date>_0002.log.
    std::vector<std::string> documentKeys()
    {
        std::vector<std::string> keys;
        for (const std::string &name : documents()) {
            const std::string user = name.substr(13, name.size() - 13 - 22);
            keys.push_back(user + "_" + name.substr(name.size() - 8, 4));
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    std::string document(size_t index) { return readFile(mSpool + "marge/" + documents().at(index)); }

    bool logged(const std::string &line) { return agentLogHas(line); }

    std::string mRoot;
    std::string mSpool;
    CYNX2SendTimer::MargeOptions mOptions;
};

TEST_F(Marge, TwoFilesOfOneUserGiveTheGoldenDocumentAndAreDeleted)
{
    std::list<std::string> paths;
    for (const char *name : {"operation260302093005000.log", "operation260302093105001.log"}) {
        paths.push_back(mSpool + name);
        fs::copy_file(kGolden / name, paths.back());
    }
    ASSERT_TRUE(CYNX2SendTimer::margeFiles(paths, mOptions));
    EXPECT_TRUE(logged("I [Agent] Found 2 files to marge."));
    ASSERT_EQ(documentKeys(), std::vector<std::string>{"alice_0002"});
    EXPECT_EQ(document(0), readFile(kGolden / "mrgoperation_alice.log"));
    for (const std::string &path : paths)
        EXPECT_FALSE(fs::exists(path)) << path;
    const std::string name = documents().at(0);
    EXPECT_EQ(name.size(), std::string("mrgoperation_alice_260302093005_0002.log").size());
    struct stat st;
    ASSERT_EQ(::stat((mSpool + "marge").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Marge, NumbersFollowTheSizeLimitTheUserAndTheVersion)
{
    const std::string big = std::string(40000, 'x');
    struct Case
    {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // user, version
        bool large;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"limit reached after the third of three 40 KB files",
         {{"alice", "1.2"}, {"alice", "1.2"}, {"alice", "1.2"}, {"alice", "1.2"}},
         true,
         {"alice_0002", "alice_0003"}},
        {"users alternate", {{"alice", "1.2"}, {"bob", "1.2"}, {"alice", "1.2"}, {"bob", "1.2"}}, false,
         {"alice_0002", "bob_0002"}},
        {"a new version starts a new number", {{"alice", "1.2"}, {"alice", "1.3"}}, false,
         {"alice_0002", "alice_0003"}},
        {"a user name that would leave the directory", {{"../../x/y", "1.2"}}, false, {".._.._x_y_0002"}},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        std::list<std::string> paths;
        int n = 0;
        for (const auto &[user, version] : c.files)
            paths.push_back(input("operation" + std::to_string(n++) + ".log",
                                  operationLog(user, version, record(c.large ? big : user))));
        ASSERT_TRUE(CYNX2SendTimer::margeFiles(paths, mOptions));
        EXPECT_EQ(documentKeys(), c.keys) << c.what;
    }
}

TEST_F(Marge, EachDocumentCarriesTheHeaderOfItsUsersFirstFile)
{
    std::list<std::string> paths = {
        input("operation1.log", operationLog("alice", "1.2", record("a1"), "first-alice")),
        input("operation2.log", operationLog("bob", "1.2", record("b1"), "first-bob")),
        input("operation3.log", operationLog("alice", "1.2", record("a2"), "second-alice")),
    };
    ASSERT_TRUE(CYNX2SendTimer::margeFiles(paths, mOptions));
    ASSERT_EQ(documentKeys(), (std::vector<std::string>{"alice_0002", "bob_0002"}));
    const std::string alice = document(0);
    EXPECT_NE(alice.find("<pc_name>first-alice</pc_name>"), std::string::npos);
    EXPECT_EQ(alice.find("second-alice"), std::string::npos);
    EXPECT_NE(alice.find("<event>a1</event>\r\n</ynx2_operation_systems>\r\n<ynx2_operation_systems>\r\n\t<event>a2"),
              std::string::npos);
    EXPECT_EQ(alice.substr(alice.size() - 9), "</ynx2>\r\n");
    EXPECT_EQ(std::count(alice.begin(), alice.end(), '\n'), 13);
}

TEST_F(Marge, BrokenAndHeaderlessFilesAreDroppedWithoutTouchingADocument)
{
    const std::string broken = input("operation1.log", "<ynx2 ver=\"1.2\"><unclosed>");
    const std::string headerless = input(
        "operation2.log", "<?xml version=\"1.0\"?>\r\n<ynx2 ver=\"1.2\" type=\"log\">\r\n" + record("lost") + "</ynx2>\r\n");
    const std::string noRoot = input("operation3.log", "<other><ynx2_operation_logs/></other>");
    // Well-formed, but deep enough to exhaust the stack of a recursive walk.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<ynx2_operation_x>";
    for (int i = 0; i < 100000; ++i)
        nested += "</ynx2_operation_x>";
    const std::string deep = input("operation4.log", "<ynx2 ver=\"1.2\"><ynx2_operation_logs/>" + nested + "</ynx2>");
    ASSERT_TRUE(CYNX2SendTimer::margeFiles({broken, headerless, noRoot, deep}, mOptions));
    EXPECT_TRUE(logged("E Exception File = " + broken + "."));
    EXPECT_TRUE(logged("E Exception File = " + deep + "."));
    EXPECT_TRUE(documents().empty());
    for (const std::string &path : {broken, headerless, noRoot, deep})
        EXPECT_FALSE(fs::exists(path)) << path;
}

TEST_F(Marge, AnEmptyListWritesNothing)
{
    ASSERT_TRUE(CYNX2SendTimer::margeFiles({}, mOptions));
    EXPECT_TRUE(logged("I [Agent] Found 0 files to marge."));
    EXPECT_FALSE(fs::exists(mSpool + "marge"));
}

TEST_F(Marge, AppendsToAWholeDocumentAndMovesACutOneAsideUntouched)
{
    // Two documents of an earlier pass in this very second: one whole, one
    // cut short (as an older version left them after a crash).
    mOptions.date = "260302093005";
    const std::string whole = CYNX2SendTimer::makeXMLFileName(mSpool, "alice", mOptions.date, 2);
    const std::string cut = CYNX2SendTimer::makeXMLFileName(mSpool, "bob", mOptions.date, 2);
    ASSERT_FALSE(whole.empty());
    writeFile(whole, "<head/>\r\n<r>\r\n</r>\r\n</ynx2>\r\n");
    writeFile(cut, "<head/>\r\n<r>\r\n");
    ASSERT_TRUE(CYNX2SendTimer::margeFiles({input("operation2.log", operationLog("alice", "1.2", record("x"))),
                                            input("operation3.log", operationLog("bob", "1.2", record("y")))},
                                           mOptions));
    EXPECT_EQ(readFile(whole), "<head/>\r\n<r>\r\n</r>\r\n<ynx2_operation_systems>\r\n\t<event>x</event>\r\n"
                               "</ynx2_operation_systems>\r\n</ynx2>\r\n");
    const std::string kept = mSpool + "marge/cut/" + fs::path(cut).filename().string();
    EXPECT_EQ(readFile(kept), "<head/>\r\n<r>\r\n");
    EXPECT_TRUE(logged("E [Agent] Not sent " + cut + ": it does not end in its closing tag; kept as " + kept + "."));
    // Bob's records start a document of their own, with their own header.
    const std::string fresh = readFile(cut);
    EXPECT_EQ(fresh.rfind("<?xml", 0), 0u);
    EXPECT_NE(fresh.find("<user_name>bob</user_name>"), std::string::npos);
    EXPECT_TRUE(CYNX2SendTimer::isWholeDocument(fresh));
}

TEST_F(Marge, AnUnfinishedMergeOfAnEarlierRunIsSweptAndNeverListed)
{
    fs::create_directories(mSpool + "marge");
    const std::string stale = mSpool + "marge/.mrgoperation_alice_260302093000_0002.log";
    writeFile(stale, "<?xml version=\"1.0\"?>\r\n<ynx2 ver=\"1.2\" type=\"log\">\r\n<ynx2_operation_sys");
    ASSERT_TRUE(CYNX2SendTimer::margeFiles({input("operation1.log", operationLog("alice", "1.2", record("a")))},
                                           mOptions));
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_EQ(documentKeys(), std::vector<std::string>{"alice_0002"});
    EXPECT_TRUE(CYNX2SendTimer::isWholeDocument(document(0)));
}

// A spool on a file system with a few KB free, as a full disk leaves it.
class MargeOnAFullDisk : public Marge
{
protected:
    void SetUp() override
    {
        Marge::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        ASSERT_EQ(::mount("tmpfs", mSpool.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
        mMounted = true;
    }
    void TearDown() override
    {
        if (mMounted)
            ::umount2(mSpool.c_str(), MNT_DETACH);
        Marge::TearDown();
    }
    // Fills the file system until fewer than `bytes` are left.
    void leaveFree(uint64_t bytes)
    {
        struct statvfs vfs;
        ASSERT_EQ(::statvfs(mSpool.c_str(), &vfs), 0);
        const uint64_t free = uint64_t(vfs.f_bavail) * vfs.f_frsize;
        ASSERT_GT(free, bytes);
        std::ofstream filler(mSpool + "filler", std::ios::binary);
        filler << std::string(free - bytes, 'f');
    }
    bool mMounted = false;
};

TEST_F(MargeOnAFullDisk, NoDocumentIsListedAndEveryInputStaysUntilThereIsRoom)
{
    std::list<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(input("operation" + std::to_string(i) + ".log",
                              operationLog("alice", "1.2", record(std::string(12000, char('a' + i))))));
    leaveFree(10 * 1024);
    EXPECT_FALSE(CYNX2SendTimer::margeFiles(paths, mOptions));
    EXPECT_TRUE(documents().empty()) << "a document that did not fit is neither listed nor left hidden";
    for (const std::string &path : paths)
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(logged("E [Agent] Kept " + paths.front() + " for the next pass."));

    fs::remove(mSpool + "filler");
    ASSERT_TRUE(CYNX2SendTimer::margeFiles(paths, mOptions));
    ASSERT_EQ(documentKeys(), std::vector<std::string>{"alice_0002"});
    const std::string merged = document(0);
    EXPECT_TRUE(CYNX2SendTimer::isWholeDocument(merged));
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(merged.find(std::string(12000, char('a' + i))), std::string::npos) << i;
    for (const std::string &path : paths)
        EXPECT_FALSE(fs::exists(path)) << path;
}

// Space back, but less than one document of everything needs beside its
// inputs: documents that fit are written and their inputs go, so the spool
// drains instead of failing at every pass.
TEST_F(MargeOnAFullDisk, ASpoolWithLittleRoomDrainsInDocumentsThatFit)
{
    std::list<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(input("operation" + std::to_string(i) + ".log",
                              operationLog("alice", "1.2", record(std::string(45000, char('a' + i))))));
    ASSERT_TRUE(CYNX2SendTimer::margeFiles(paths, mOptions));
    for (const std::string &path : paths)
        EXPECT_FALSE(fs::exists(path)) << path;
    std::string all;
    for (size_t i = 0; i < documents().size(); ++i) {
        EXPECT_TRUE(CYNX2SendTimer::isWholeDocument(document(i))) << documents()[i];
        all += document(i);
    }
    for (int i = 0; i < 4; ++i) {
        const std::string records(45000, char('a' + i));
        const size_t found = all.find(records);
        ASSERT_NE(found, std::string::npos) << i;
        EXPECT_EQ(all.find(records, found + 1), std::string::npos) << "record " << i << " once";
    }
}

TEST_F(Marge, AKillDuringAMergeLosesAndRepeatsNoRecord)
{
    // Inputs larger than the merge's write buffer, so that the kill at the
    // first bytes lands inside a document, with more to come.
    constexpr int kFiles = 40;
    constexpr int kRecords = 2000;
    std::list<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "operation%04d.log", i);
        std::string records;
        for (int r = 0; r < kRecords; ++r)
            records += record("rec-" + std::to_string(i) + "-" + std::to_string(r) + std::string(40, 'p'));
        paths.push_back(input(name, operationLog("alice", "1.2", records)));
    }
    mOptions.capacityKB = 1000000; // one document, so that a kill lands inside it
    fs::create_directories(mSpool + "marge");
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (mSpool + "marge").c_str(), IN_MODIFY), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CYNX2SendTimer::margeFiles(paths, mOptions);
        ::_exit(0);
    }
    // The first write into the folder, then the kill.
    struct pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(watch);

    // The next pass merges whatever is left.
    std::list<std::string> left;
    for (const std::string &path : paths)
        if (fs::exists(path))
            left.push_back(path);
    ASSERT_TRUE(CYNX2SendTimer::margeFiles(left, mOptions));

    std::string all;
    for (const std::string &name : documents()) {
        if (name == "cut")
            continue;
        const std::string text = readFile(mSpool + "marge/" + name);
        EXPECT_TRUE(CYNX2SendTimer::isWholeDocument(text)) << name;
        all += text;
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string needle = "<event>rec-" + std::to_string(i) + "-7" + std::string(40, 'p') + "</event>";
        size_t first = all.find(needle);
        ASSERT_NE(first, std::string::npos) << i;
        EXPECT_EQ(all.find(needle, first + 1), std::string::npos) << "sent twice: " << i;
    }
}

TEST_F(Marge, UnsafeInputsAreNeitherReadNorDeleted)
{
    const std::string outside = mSpool + "outside.log";
    writeFile(outside, operationLog("alice", "1.2", record("secret")));
    const std::string link = mSpool + "operation-link.log";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    const std::string foreign = input("operation-foreign.log", operationLog("mallory", "1.2", record("m")));
    const std::string huge = input("operation-huge.log", "");
    fs::resize_file(huge, CYNX2SendTimer::MAX_INPUT_BYTES + 1);
    const std::string dir = mSpool + "operation-dir.log";
    fs::create_directory(dir);
    bool chowned = ::geteuid() == 0 && ::chown(foreign.c_str(), 4242, 4242) == 0;

    ASSERT_TRUE(CYNX2SendTimer::margeFiles({link, foreign, huge, dir}, mOptions));
    EXPECT_TRUE(documents().empty());
    for (const std::string &path : {link, huge, dir, outside})
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    if (chowned) {
        EXPECT_TRUE(fs::exists(foreign));
    }
}

TEST_F(Marge, AnInputWhoseDocumentCannotBeWrittenIsKept)
{
    // Somebody put a link where the merge directory belongs.
    const std::string elsewhere = mSpool + "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (mSpool + "marge").c_str()), 0);
    const std::string path = input("operation1.log", operationLog("alice", "1.2", record("keep me")));
    EXPECT_FALSE(CYNX2SendTimer::margeFiles({path}, mOptions));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(MargeText, EscapesOnceAndBlanksControlCharacters)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},
        {"<\"'>", "&lt;&quot;&apos;&gt;"},
        {std::string("x\x01y\x1fz", 5), "x y z"},
        {std::string("t\tl\nc\r", 6), std::string("t\tl\nc\r", 6)},
        {"\x7f", "\x7f"},
        {"ログオン", "ログオン"},
        {std::string("\0", 1), " "},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(CYNX2SendTimer::convToXmlChar(in), out) << in;
}

TEST(MargeText, OrdinalsCountThFromFourOn)
{
    const std::pair<int, const char *> cases[] = {{1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"},
                                                  {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21th"},
                                                  {22, "22th"}};
    for (const auto &[n, text] : cases)
        EXPECT_EQ(CYNX2SendTimer::ordinal(n), text);
}

} // namespace

