#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/host_hooks.h>
#include <mirn-rpt/core/thread.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using mirn::errlog;

namespace {

class ErrlogTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = mirn_test::make_temp_dir("errlog-test");
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/test.log";
        errlog::enable_errlog_stderr(false);
        errlog::set_cut_size(0);
        errlog::set_vlevel(0);
        errlog::set_log_file(m_path);
    }
    void TearDown() override
    {
        errlog::wait_for_flush();
        errlog::set_log_file("/dev/null/none");
        ASSERT_TRUE(mirn_test::remove_temp_dir(m_dir));
    }
    std::string contents()
    {
        errlog::wait_for_flush();
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::stringstream s(contents());
        for (std::string line; std::getline(s, line);)
            out.push_back(line);
        return out;
    }
    // The line without its 20-character stamp and blank.
    static std::string text_of(const std::string &line) { return line.size() > 21 ? line.substr(21) : line; }

    std::string m_dir;
    std::string m_path;
};

const std::regex stamp_re("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z .*");

TEST_F(ErrlogTest, LinesCarryStampTagAndEscapes)
{
    errlog("main").log(0, "abc");
    errlog("").log(0, "untagged");
    errlog(nullptr).log(0, std::string("a\tb\nc`d\x01"));
    errlog("utf").log(0, "\xc3\xa9t\xc3\xa9");
    std::string object_tag = "MUXV.3 ";
    errlog("MUXV", true, &object_tag).log(0, "text");
    auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    for (const auto &line : l)
        EXPECT_TRUE(std::regex_match(line, stamp_re)) << line;
    EXPECT_EQ(text_of(l[0]), "main: abc");
    EXPECT_EQ(text_of(l[1]), "untagged");
    EXPECT_EQ(text_of(l[2]), "a`09b`0ac`60d`01");
    EXPECT_EQ(text_of(l[3]), "utf: \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(text_of(l[4]), "MUXV.3 MUXV: text");
    EXPECT_EQ(mirn::current_timestamp().size(), 20u);
}

TEST_F(ErrlogTest, RepeatsCollapseIntoOneCounterLine)
{
    errlog log("repeat");
    const std::string text = "the same line, long enough to collapse";
    for (int i = 0; i < 3; ++i)
        log.log(0, text);
    errlog::wait_for_flush(); // the collapsed state survives between batches
    for (int i = 0; i < 2; ++i)
        log.log(0, text);
    log.log(0, "different");
    for (int i = 0; i < 3; ++i)
        errlog("s").log(0, "x"); // shorter than stamp + 17: never collapsed
    auto l = lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(text_of(l[0]), "repeat: " + text);
    EXPECT_TRUE(std::regex_match(l[1], stamp_re));
    EXPECT_EQ(l[1].substr(20), " -          4 - ");
    EXPECT_EQ(text_of(l[2]), "repeat: different");
    EXPECT_EQ(text_of(l[5]), "s: x");
}

TEST_F(ErrlogTest, NeverStepsBackIntoAFileItDidNotLeave)
{
    errlog log("repeat");
    const std::string text = "a repeated line that would be collapsed";
    log.log(0, text);
    log.log(0, text);
    errlog::wait_for_flush();
    {
        std::ofstream out(m_path, std::ios::app | std::ios::binary);
        out << "written by someone else\n";
    }
    log.log(0, text);
    auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2], "written by someone else");
    EXPECT_EQ(text_of(l[3]), "repeat: " + text);

    // A file removed between batches is made again and starts afresh.
    ASSERT_EQ(unlink(m_path.c_str()), 0);
    log.log(0, text);
    l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(text_of(l[0]), "repeat: " + text);
}

TEST_F(ErrlogTest, CutKeepsExactlyTheNewestHalf)
{
    errlog log("cut");
    std::string filler(1000, 'f');
    for (int i = 0; i < 3200; ++i)
        log.log(0, std::to_string(i) + filler);
    std::string before = contents();
    ASSERT_GT(before.size(), 3u << 20);
    errlog::set_cut_size(2 << 20);
    log.log(0, "after the cut");
    std::string after = contents();
    EXPECT_EQ(after.size(), size_t(1) << 20);
    std::string last_line = after.substr(after.rfind('\n', after.size() - 2) + 1);
    EXPECT_EQ(text_of(last_line), "cut: after the cut\n");
    std::string joined = before + last_line;
    EXPECT_EQ(after, joined.substr(joined.size() - after.size()));
}

TEST_F(ErrlogTest, LevelFilterAndRunReportPrefix)
{
    errlog::set_vlevel(-1);
    errlog("quiet").log(0, "not written");
    errlog::set_vlevel(0);
    errlog("loud").log(0, "written");
    errlog("deep").log(1, "above the level");
    errlog::set_log_filter([](const char *line, size_t n) { return std::string(line, n).find("drop") == std::string::npos ? 1 : 0; });
    errlog("f").log(0, "drop me");
    errlog::set_log_filter(nullptr);
    mirn::g_run_report_level = 1;
    errlog("pid").log(0, "with pid");
    mirn::g_run_report_level = 0;
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(text_of(l[0]), "loud: written");
    EXPECT_EQ(text_of(l[1]), "[" + std::to_string(getpid()) + "] pid: with pid");
}

TEST_F(ErrlogTest, DirectLinesAreWrittenAsGivenThenReleased)
{
    static std::atomic<int> done_calls{0};
    static std::string line = "2000-01-01T00:00:00Z my own line\n";
    errlog::log_line_direct(line.data(), line.size(), 20, [](void *p) {
        EXPECT_EQ(p, line.data());
        ++done_calls;
    });
    EXPECT_EQ(contents(), line);
    EXPECT_EQ(done_calls.load(), 1);
}

TEST_F(ErrlogTest, ManyThreadsKeepTheirOrder)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            errlog log("thread");
            for (int i = 0; i < 200; ++i)
                log.log(0, std::to_string(t) + " " + std::to_string(i));
        });
    for (auto &th : threads)
        th.join();
    auto l = lines();
    ASSERT_EQ(l.size(), 1600u);
    std::vector<int> next(8, 0);
    for (const auto &line : l) {
        int t, i;
        ASSERT_EQ(sscanf(text_of(line).c_str(), "thread: %d %d", &t, &i), 2);
        EXPECT_EQ(i, next[size_t(t)]++);
    }
}

TEST_F(ErrlogTest, RootFileIsPrivateAndNeverReachedThroughALink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    errlog("mode").log(0, "private");
    contents();
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string target = m_dir + "/target";
    std::ofstream(target) << "untouched\n";
    std::string link = m_dir + "/link.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    errlog::set_log_file(link);
    errlog("link").log(0, "must not land in the target");
    errlog::wait_for_flush();
    std::ifstream in(target);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "untouched");

    std::string open_dir = m_dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    errlog::set_log_file(open_dir + "/x.log");
    errlog("dir").log(0, "refused");
    errlog::wait_for_flush();
    EXPECT_NE(access((open_dir + "/x.log").c_str(), F_OK), 0);
}

TEST_F(ErrlogTest, APlainUserNeverLogsIntoAnotherUsersFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    const std::string shared = m_dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string theirs = shared + "/theirs.log";
    std::ofstream(theirs) << "theirs\n";
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chown(theirs.c_str(), 4243, 4243), 0);
    {
        ASSERT_EQ(seteuid(4242), 0);
        struct back_to_root {
            ~back_to_root() { (void)!seteuid(0); }
        } guard;
        for (const std::string &path : {theirs, shared + "/mine.log"}) {
            errlog::set_log_file(path);
            errlog("user").log(0, "a plain user's line");
            errlog::wait_for_flush();
        }
    }
    errlog::set_log_file(m_path);
    std::ifstream in(theirs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs\n");
    std::ifstream mine(shared + "/mine.log");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(mine), {}).find("a plain user's line"), std::string::npos);
}

TEST_F(ErrlogTest, APlainUsersLogIsPrivateWhateverTheUmask)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a plain user";
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    const std::string shared = m_dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string old_log = shared + "/old.log";
    std::ofstream(old_log) << "an older run's line\n";
    ASSERT_EQ(chmod(old_log.c_str(), 0644), 0);
    ASSERT_EQ(chown(old_log.c_str(), 4242, 4242), 0);
    const mode_t umask_before = ::umask(022);
    {
        ASSERT_EQ(seteuid(4242), 0);
        struct back_to_root {
            ~back_to_root() { (void)!seteuid(0); }
        } guard;
        for (const std::string &path : {shared + "/new.log", old_log}) {
            errlog::set_log_file(path);
            errlog("user").log(0, "setup: a line another user must not read");
            errlog::wait_for_flush();
        }
    }
    ::umask(umask_before);
    errlog::set_log_file(m_path);
    for (const std::string &path : {shared + "/new.log", old_log}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 4242u) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// Whoever holds the log's name first (a link, a pipe, another user's file)
// silences nothing: the lines go to a private file beside it, said once on
// standard error, and the normal name is taken again once it is free.
TEST_F(ErrlogTest, ANameHeldBySomeoneElseSendsTheLinesToAPrivateFileAndSaysSoOnce)
{
    const std::string target = m_dir + "/target";
    std::ofstream(target) << "untouched\n";
    // The user's own private name first, so each run logs to one file; a
    // random one when that is taken too.
    const std::string own = "test\\." + std::to_string(geteuid()) + "\\.log";
    const std::string own_path = m_dir + "/test." + std::to_string(geteuid()) + ".log";
    const struct {
        const char *what;
        std::function<bool()> plant;
        bool needs_root;
        std::string private_name; // a pattern
    } rows[] = {
        {"a link", [&] { return symlink(target.c_str(), m_path.c_str()) == 0; }, false, own},
        {"a pipe", [&] { return mkfifo(m_path.c_str(), 0666) == 0; }, false, own},
        {"another user's file",
         [&] {
             std::ofstream(m_path) << "theirs\n";
             return chown(m_path.c_str(), 4243, 4243) == 0 && chmod(m_path.c_str(), 0666) == 0;
         },
         true, own},
        {"a link, and one at the user's own private name",
         [&] {
             std::filesystem::remove(own_path);
             return symlink(target.c_str(), m_path.c_str()) == 0 && symlink(target.c_str(), own_path.c_str()) == 0;
         },
         false, "test\\.[0-9a-f]{16}\\.log"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && geteuid() != 0)
            continue;
        errlog::set_log_file(m_dir + "/elsewhere.log");
        errlog::wait_for_flush();
        ASSERT_TRUE(r.plant());
        errlog::set_log_file(m_path);
        testing::internal::CaptureStderr();
        errlog("held").log(0, "first line");
        errlog::wait_for_flush();
        errlog("held").log(0, "second line");
        errlog::wait_for_flush();
        const std::string said = testing::internal::GetCapturedStderr();
        const std::regex notice(": the log file " + m_path + " is held by someone else: logging to (" + m_dir + "/" +
                                r.private_name + ")\n");
        std::smatch m;
        std::string listing;
        for (const auto &e : std::filesystem::directory_iterator(m_dir))
            listing += e.path().string() + " ";
        ASSERT_TRUE(std::regex_search(said, m, notice)) << "[" << said << "] " << listing;
        EXPECT_EQ(said.find("held by"), said.rfind("held by")) << "said once: " << said;
        const std::string used = m[1];
        std::ifstream in(used);
        const std::string written(std::istreambuf_iterator<char>(in), {});
        EXPECT_NE(written.find("held: first line"), std::string::npos) << written;
        EXPECT_NE(written.find("held: second line"), std::string::npos) << written;
        struct stat st;
        ASSERT_EQ(stat(used.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        std::ifstream t(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "untouched\n");
        // Once the name is free it is the log again.
        ASSERT_EQ(unlink(m_path.c_str()), 0);
        errlog("held").log(0, "back home");
        EXPECT_NE(contents().find("held: back home"), std::string::npos);
        ASSERT_EQ(unlink(m_path.c_str()), 0);
    }
}

TEST(ErrlogFlushTest, FlushWithoutAWriterReturnsAtOnce)
{
    errlog::wait_for_flush();
    SUCCEED();
}

// A copy bound to a host: the start-up installs a filter that hands each line
// to the host and drops it here, and the host's direct-line and flush slots.
TEST(ErrlogBoundTest, LinesGoToTheHostAndNoWriterStarts)
{
    static std::vector<std::string> host_lines;
    static int host_flushes = 0;
    static int direct_done = 0;
    errlog::enable_errlog_stderr(false);
    errlog::set_log_filter([](const char *line, size_t n) {
        host_lines.emplace_back(line, n);
        return 0;
    });
    mirn::x_errlog_log_line_direct = [](const char *line, size_t n, size_t, void (*done)(void *)) {
        host_lines.emplace_back(line, n);
        done(const_cast<char *>(line));
    };
    mirn::x_errlog_wait_for_flush = [] { ++host_flushes; };
    int32_t threads_before = mirn::running_threads();

    errlog("plugin").log(0, "from the plug-in");
    static const char direct[] = "2000-01-01T00:00:00Z direct\n";
    errlog::log_line_direct(direct, sizeof direct - 1, 20, [](void *) { ++direct_done; });
    errlog::wait_for_flush();

    EXPECT_EQ(host_lines, (std::vector<std::string>{"plugin: from the plug-in", direct}));
    EXPECT_EQ(direct_done, 1);
    EXPECT_EQ(host_flushes, 1);
    EXPECT_EQ(mirn::running_threads(), threads_before);
    mirn::x_errlog_log_line_direct = nullptr;
    mirn::x_errlog_wait_for_flush = nullptr;
    errlog::set_log_filter(nullptr);
}

} // namespace
