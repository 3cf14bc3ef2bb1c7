// Recording file names: placeholders, numbering, attempts on the clock
// seam, the Desktop default, and names that never leave their folder.
#include "back_to_back.h"

#include <qel_light/plugins/recording/recording_files.h>
#include <qel_light/tests/support.h>

#include <mirn-rpt/data/files.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

namespace {

using qel_recording::expand_variables;
using qel_recording::open_recording_file;
using string_map = std::map<std::string, std::string>;

TEST(RecordingNames, ExpandVariables)
{
    const string_map v{{"A", "x"}, {"SELF", "$[SELF]"}, {"B", "$[A]$[A]"}};
    struct row {
        const char *in, *out;
    };
    const row rows[] = {
        {"$[A]", "x"},
        {"pre_$[NOPE]_post", "pre_post"}, // the unknown vanishes, "__" collapses
        {"end$[A", "endx"},               // "]" supplied at the end
        {"$[B]", "xx"},                   // a value's own placeholders expand too
        {"$[SELF]", "$[SELF]"},           // 20 rounds, then as it is
        {"a___b", "a__b"},                // one pass over non-overlapping pairs
        {"$", "$"},
        {"plain", "plain"},
    };
    for (const row &r : rows)
        EXPECT_EQ(expand_variables(r.in, v), r.out) << r.in;
}

class RecordingFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        builtin_test::start_layer();
        ASSERT_FALSE(folder.path.empty());
        qel_recording::set_file_counter(1);
        qel_recording::set_clock(nullptr);
        qel_recording::set_desktop([this] { return folder.path + "/Desktop"; });
    }
    void TearDown() override
    {
        qel_recording::set_clock(nullptr);
        qel_recording::set_desktop(nullptr);
    }
    static std::string today()
    {
        const time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char d[32];
        std::snprintf(d, sizeof d, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        return d;
    }
    qel_light_test::temp_folder folder{"recnames"};
};

TEST_F(RecordingFiles, DefaultNameOnTheDesktopNumberedAndPrivate)
{
    std::string destination;
    auto f = open_recording_file({{"HOST", "box"}}, destination, "");
    ASSERT_TRUE(f);
    EXPECT_EQ(destination, folder.path + "/Desktop");
    EXPECT_EQ(f->path(), folder.path + "/Desktop/box-" + today() + "-1.tvq");
    struct stat st{};
    ASSERT_EQ(::lstat(f->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next recording in the process starts at the number used.
    auto g = open_recording_file({{"HOST", "box"}}, destination, "");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->path(), folder.path + "/Desktop/box-" + today() + "-2.tvq");
    EXPECT_EQ(qel_recording::file_counter(), 2);
}

TEST_F(RecordingFiles, AHundredFilesGiveTheStartTimeAndPlantedLinksAreSkipped)
{
    const std::string dir = folder.path + "/many";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // A link planted at the first number is never written through.
    const std::string victim = folder.path + "/victim";
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/n-1.tvq").c_str()), 0);
    for (int i = 2; i <= 100; ++i)
        std::ofstream(dir + "/n-" + std::to_string(i) + ".tvq") << "x";
    qel_recording::set_clock([] { return int64_t(1700000000); });
    std::string destination = dir;
    auto f = open_recording_file({}, destination, "n");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path(), dir + "/n-1700000000.tvq");
    EXPECT_EQ(qel_recording::file_counter(), 101);
    EXPECT_FALSE(mirn::file_exists(victim));
}

TEST_F(RecordingFiles, UnwritableDestinationTriesTenTimesOrFifteenSeconds)
{
    const std::string blocker = folder.path + "/file";
    std::ofstream(blocker) << "x"; // a file where the folder should be
    {
        qel_light_test::log_capture log;
        std::string destination = blocker + "/sub";
        EXPECT_FALSE(open_recording_file({}, destination, "t"));
        size_t retries = 0;
        for (const std::string &line : log.taken())
            retries += line.find("retrying ...") != std::string::npos;
        EXPECT_EQ(retries, 10u);
        EXPECT_EQ(qel_recording::file_counter(), 11);
    }
    {
        qel_light_test::log_capture log;
        int64_t now = 1000;
        qel_recording::set_clock([&now] { return now += 4; });
        std::string destination = blocker + "/sub";
        EXPECT_FALSE(open_recording_file({}, destination, "t"));
        EXPECT_TRUE(log.has("was not able to open recording in 15s!!")) << log.all();
        size_t retries = 0;
        for (const std::string &line : log.taken())
            retries += line.find("retrying ...") != std::string::npos;
        EXPECT_LT(retries, 10u);
    }
}

TEST_F(RecordingFiles, OutsideValuesNeverLeaveTheFolder)
{
    const std::string dir = folder.path + "/in";
    struct row {
        std::string user, name;
    };
    const row rows[] = {
        {"../x", ".._x-1.tvq"},
        {"..", "-1.tvq"},
        {"a/b\n\x01" "c", "a_bc-1.tvq"},
        // Taken as they are: no placeholder inside them is expanded.
        {"..$[NOPE]", "..$[NOPE]-1.tvq"},
        {"$[HOME]", "$[HOME]-1.tvq"},
    };
    for (const row &r : rows) {
        qel_recording::set_file_counter(1);
        std::string destination = dir + "/$[QELUSER]";
        auto f = open_recording_file({{"QELUSER", r.user}}, destination, "$[QELUSER]");
        ASSERT_TRUE(f) << r.user;
        EXPECT_EQ(f->path().substr(0, dir.size() + 1), dir + "/") << f->path();
        EXPECT_EQ(f->path().substr(f->path().rfind('/') + 1), r.name) << r.user;
        EXPECT_EQ(f->path().find("/../"), std::string::npos) << f->path();
    }
}

TEST_F(RecordingFiles, ResumeOpensOnlyThisUsersRegularFile)
{
    const std::string mine = folder.path + "/mine.tvq";
    std::ofstream(mine) << "QEL_SR";
    const std::string link = folder.path + "/link.tvq";
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
    EXPECT_TRUE(qel_recording::open_for_resume(mine));
    EXPECT_FALSE(qel_recording::open_for_resume(link));
    EXPECT_FALSE(qel_recording::open_for_resume(folder.path));
    EXPECT_FALSE(qel_recording::open_for_resume(folder.path + "/missing.tvq"));
    if (::getuid() == 0) {
        const std::string theirs = folder.path + "/theirs.tvq";
        std::ofstream(theirs) << "x";
        ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(qel_recording::open_for_resume(theirs));
    }
}

TEST_F(RecordingFiles, HeaderVariablesComeFromTheSessionState)
{
    builtin_test::program p(true, "rec_vars_client", folder.path);
    plugin::state s = p.state();
    s.state_set("type", std::string("loc"));
    s.state_set("session_params.username", std::string("../x"));
    s.state_set("session_params.code", std::string("123"));
    s.state_set("sysinfo.simple.host", std::string("peer"));
    const string_map v = qel_recording::header_variables(s);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string full = host;
    const std::string short_name = full.substr(0, full.find('.'));
    const std::string domain = full.find('.') == std::string::npos ? "" : full.substr(full.find('.') + 1);
    EXPECT_EQ(v.at("HOST"), short_name);
    EXPECT_EQ(v.at("HOSTNAME"), domain + "\\" + short_name);
    EXPECT_EQ(v.at("LOCATION"), "loc");
    EXPECT_EQ(v.at("QELUSER"), "../x"); // as it is in the header
    EXPECT_EQ(v.at("CODE"), "123");
    EXPECT_EQ(v.at("REMOTE_HOST"), "peer");
    EXPECT_EQ(v.at("GRID"), "");
    EXPECT_EQ(v.at("MODULE"), "QelLight");
}

} // namespace
