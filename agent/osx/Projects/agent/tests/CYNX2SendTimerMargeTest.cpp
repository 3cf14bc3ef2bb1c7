#include "AgentLogLines.h"
#include "CYNX2SendTimer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(Marge, AppendsToAnExistingDocumentOnlyAfterItsClosingTag)
{
    // Two documents of an earlier pass in this very second: one complete,
    // one cut short by a crash.
    mOptions.date = "260302093005";
    const std::string complete = CYNX2SendTimer::makeXMLFileName(mSpool, "alice", mOptions.date, 2);
    const std::string cut = CYNX2SendTimer::makeXMLFileName(mSpool, "bob", mOptions.date, 2);
    ASSERT_FALSE(complete.empty());
    writeFile(complete, "<head/>\r\n<r>\r\n</r>\r\n</ynx2>\r\n");
    writeFile(cut, "<head/>\r\n<r>\r\n");
    ASSERT_TRUE(CYNX2SendTimer::margeFiles({input("operation2.log", operationLog("alice", "1.2", record("x"))),
                                            input("operation3.log", operationLog("bob", "1.2", record("y")))},
                                           mOptions));
    EXPECT_EQ(readFile(complete), "<head/>\r\n<r>\r\n</r>\r\n<ynx2_operation_systems>\r\n\t<event>x</event>\r\n"
                                  "</ynx2_operation_systems>\r\n</ynx2>\r\n");
    EXPECT_EQ(readFile(cut), "<head/>\r\n<r>\r\n<ynx2_operation_systems>\r\n\t<event>y</event>\r\n"
                             "</ynx2_operation_systems>\r\n</ynx2>\r\n");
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
    ASSERT_TRUE(CYNX2SendTimer::margeFiles({path}, mOptions));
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
