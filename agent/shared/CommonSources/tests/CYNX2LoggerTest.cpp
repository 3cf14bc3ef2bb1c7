/*
 * Runs the loggers against real files in a temporary root and judges them by the text, size and
 * mode of what is on disk. The first tests cover line format, levels and rotation, then the upkeep
 * task that mends the mode and drops old archives. The last two mount a tiny file system over the
 * log folder and fill it, to show that lines held back while there is no room are written later,
 * whole and once each. Those two need root and are skipped without it.
 */
#include "CYNX2AgentLogFileTimer.h"
#include "CYNX2Logger.h"
#include "CZQThreadMan.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <cctype>
#include <sstream>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

namespace {

// The newline is not kept, and a last line without one still counts.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// "<letter> yyyy/mm/dd hh:mm:ss [YNX2] <text>" split into its parts.
struct LogLine
{
    char priority = 0;
    std::string stamp;
    std::string text;
};

// The fixed part is 29 characters: the letter, a space, 19 for the stamp and 8 for " [YNX2] ". The
// size check comes first because the later steps index into that part; a line of exactly 29 has an
// empty text and passes.
bool parseLine(const std::string &line, LogLine &out)
{
    // 0         1         2
    // 0123456789012345678901234567890
    // I 2026/12/15 20:13:22 [YNX2] text
    if (line.size() < 29 || line[1] != ' ' || line.compare(21, 8, " [YNX2] ") != 0)
        return false;
    const std::string stamp = line.substr(2, 19);
    for (size_t i = 0; i < stamp.size(); ++i) {
        // The pattern serves as a mask: 0 stands for any digit, and every other character must
        // match itself.
        const char expected = "0000/00/00 00:00:00"[i];
        if (expected == '0' ? !std::isdigit(static_cast<unsigned char>(stamp[i])) : stamp[i] != expected)
            return false;
    }
    out.priority = line[0];
    out.stamp = stamp;
    out.text = line.substr(29);
    return true;
}

} // namespace

TEST(CYNX2Logger, WritesPatternLinesInLocalTimeAndRetriesAfterFailedFirstUse)
{
    TempSystemRoot root;
    // POSIX counts the offset westward, so JST-9 means nine hours ahead of UTC.
    setenv("TZ", "JST-9", 1); // POSIX form: needs no zone database
    tzset();

    // No log directory yet: the first use fails, a later one succeeds.
    EXPECT_ANY_THROW(CYNX2Logger::getCYNX2Logger());
    // The failed call must leave no half-made logger behind, or this second call could not
    // succeed.
    root.mkdir("/var/log/VelmoMacAgent");
    CYNX2Logger *logger = CYNX2Logger::getCYNX2Logger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger, CYNX2Logger::getCYNX2Logger());

    // The stamps' own clock: time() reads a coarse copy of it that can lag
    // behind by a tick, across a second's turn.
    const auto wall = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    // The clock is read before and after logging, and the stamp may equal any second between the
    // two, so a second that turns during the calls does no harm.
    std::time_t before = wall();
    logger->information("[Agent] started");
    logger->debug("[Agent] not written");
    logger->trace("[Agent] not written");
    logger->error("[SendTimer] failed");
    std::time_t after = wall();

    auto written = lines(TempSystemRoot::read(root.path("/var/log/VelmoMacAgent/agent.log")));
    ASSERT_EQ(written.size(), 2u);
    LogLine line;
    ASSERT_TRUE(parseLine(written[0], line)) << written[0];
    EXPECT_EQ(line.priority, 'I');
    EXPECT_EQ(line.text, "[Agent] started");

    // The stamp is local (UTC+9) time, not UTC.
    const std::string stamp = line.stamp;
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char expect[32];
        std::strftime(expect, sizeof expect, "%Y/%m/%d %H:%M:%S", &local);
        matched = matched || stamp == expect;
    }
    EXPECT_TRUE(matched) << stamp;

    ASSERT_TRUE(parseLine(written[1], line)) << written[1];
    EXPECT_EQ(line.priority, 'E');
    EXPECT_EQ(line.text, "[SendTimer] failed");
}

TEST(CYNX2Logger, TheUpkeepOutlivesAStopOfAllThreads)
{
    TempSystemRoot root;
    root.mkdir("/var/log/VelmoMacAgent");
    CYNX2Logger *logger = CYNX2Logger::getCYNX2Logger();
    ASSERT_TRUE(logger->isUpkeepRunning());
    // A root program stops its registered threads at every session's end.
    CZQThreadMan::stopAllThreads();
    // The upkeep must therefore not be among the threads that stopAllThreads() ends, or a daemon
    // that lives on after a session would lose it.
    EXPECT_TRUE(logger->isUpkeepRunning());
}

TEST(CZQLogger, SetLevelAcceptsOnlyExactLevelNames)
{
    TempSystemRoot root;
    std::string path = root.path("/levels.log");
    CZQLogger logger;
    // %q gives the first letter of the level and %t the text, hence "D shown" below.
    ASSERT_TRUE(logger.init("levels-test", path, "%q %t"));
    CZQLogger again;
    EXPECT_FALSE(again.init("levels-test", root.path("/other.log"), "%q %t")) << "a logger name is taken only once";

    logger.debug("hidden");
    // A name with the wrong case changes nothing, so the level still hides debug lines.
    logger.setLevel("Debug");
    logger.debug("still hidden");
    logger.setLevel("debug");
    logger.debug("shown");
    logger.trace("hidden trace");
    logger.setLevel("error");
    logger.warning("hidden warning");
    logger.fatal("fatal shown");

    EXPECT_EQ(lines(TempSystemRoot::read(path)), (std::vector<std::string>{"D shown", "F fatal shown"}));
}

TEST(CZQLogger, InitFailsWhenTheFileCannotBeOpened)
{
    TempSystemRoot root;
    CZQLogger logger;
    EXPECT_FALSE(logger.init("missing-dir-test", root.path("/no/such/dir/x.log"), "%t"));
    logger.information("dropped without a crash");
}

TEST(CYNX2Logger, RotatesAtFiveMegabytesIntoNumberedArchives)
{
    TempSystemRoot root;
    std::string path = root.path("/rotate.log");
    CYNX2Logger logger;
    ASSERT_TRUE(logger.init("rotate-test", path, CYNX2Logger::MSG_FORMAT));

    const std::string filler(1000, 'x');
    auto fillUntil = [&](const std::string &archive) {
        // A filler line takes 29 + 1000 + 1 = 1030 bytes, so 5 MB are reached after about 5,090
        // lines. The bound of 20000 ends the loop if rotation never comes.
        for (int i = 0; i < 20000 && !std::filesystem::exists(archive); ++i)
            logger.information(filler);
        ASSERT_TRUE(std::filesystem::exists(archive));
    };

    logger.information("first generation");
    fillUntil(path + ".0");
    auto archived = std::filesystem::file_size(path + ".0");
    EXPECT_GE(archived, 5u * 1024 * 1024);
    // The margin leaves room for the line that crosses the limit, since rotation happens between
    // lines and does not split one.
    EXPECT_LT(archived, 5u * 1024 * 1024 + 2000);
    EXPECT_LT(std::filesystem::file_size(path), 2000u);

    // The second rotation moves .0 to .1 before the current file becomes .0, so the lowest number
    // is the newest archive.
    fillUntil(path + ".1");
    EXPECT_NE(TempSystemRoot::read(path + ".1").find("first generation"), std::string::npos)
        << "the older archive moves up by one number";
    EXPECT_EQ(TempSystemRoot::read(path + ".0").find("first generation"), std::string::npos);
}

TEST(CYNX2AgentLogFileTimer, UpkeepRestoresTheModeAndRemovesTheEleventhArchive)
{
    TempSystemRoot root;
    std::string log = root.write("/agent.log", "I line\n");
    // Numbers start at 0, which makes .10 the eleventh archive and .9 the last one kept.
    for (const char *suffix : {".0", ".9", ".10"})
        root.write(std::string("/agent.log") + suffix, "old\n");
    chmod(log.c_str(), 0600);

    CYNX2AgentLogFileTimer timer(30, 30, log);
    // Calling fireTask() directly runs one pass at once, without waiting for the timer.
    EXPECT_EQ(timer.fireTask(0), 0);
    EXPECT_EQ(std::filesystem::status(log).permissions(), std::filesystem::perms(0644));
    EXPECT_FALSE(std::filesystem::exists(log + ".10"));
    EXPECT_TRUE(std::filesystem::exists(log + ".9"));
    EXPECT_TRUE(std::filesystem::exists(log + ".0"));
    EXPECT_EQ(timer.fireTask(0), 0) << "nothing left to remove is no failure";

    // A link planted at the log path is not followed.
    std::string target = root.write("/elsewhere", "secret\n");
    // 0600 differs from the 0644 that the upkeep sets, so a change made through the link would
    // show.
    chmod(target.c_str(), 0600);
    std::string linked = root.path("/linked.log");
    std::filesystem::create_symlink(target, linked);
    CYNX2AgentLogFileTimer(30, 30, linked).fireTask(0);
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
}

// The log folder on a file system of 64 KB, as a small /var fills; fill()
// takes its last block.
struct SmallLogFolder {
    // The order of the members matters: the root must exist before the folder is made in it, and
    // the folder before it is mounted on. The destructor's body runs before the members go, so the
    // mount is off by the time the root is destroyed.
    TempSystemRoot root;
    const std::string dir = root.mkdir("/var/log/VelmoMacAgent");
    // 64 KB are sixteen blocks of 4 KB. A failed mount leaves a status other than 0, which
    // mounted() reports and the destructor heeds.
    const int mountStatus = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755");
    ~SmallLogFolder()
    {
        if (mountStatus == 0)
            umount2(dir.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mountStatus == 0; }
    void fill() const
    {
        // Up to 256 KB are offered to 64 KB of space, and the loop stops once the stream fails.
        // The file stays after it is closed and holds the space until a test removes it.
        std::ofstream filler(dir + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 64 && filler; ++i)
            filler.write(block.data(), block.size());
    }
};

// The log folder on a file system of 64 KB, as a small /var fills.
TEST(CYNX2Logger, AFullLogFolderKeepsTheLogAndItsHeldLinesFollowOnceThereIsRoom)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root (CI runs as root)";
    SmallLogFolder small;
    ASSERT_TRUE(small.mounted()) << std::strerror(errno);
    const std::string &dir = small.dir;

    const std::string path = dir + "/agent.log";
    CYNX2Logger logger;
    ASSERT_TRUE(logger.init("full-disk-test", path, CYNX2Logger::MSG_FORMAT));
    // These lines come to 10,990 bytes, so the third 4 KB block of the log has 1,298 bytes left.
    // Filling the disk does not take that rest, and the first lines logged afterwards can still go
    // there.
    for (int i = 0; i < 100; ++i)
        logger.information("before " + std::to_string(i) + " " + std::string(70, 'b'));
    const std::string before = TempSystemRoot::read(path);
    ASSERT_GT(before.size(), 10000u);

    small.fill();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i)
        logger.information("during " + std::to_string(i) + " " + std::string(70, 'd'));
    const std::string said = testing::internal::GetCapturedStderr();

    const std::string whileFull = TempSystemRoot::read(path);
    // Only the old part is compared, because the log may have grown within its last block.
    EXPECT_EQ(whileFull.compare(0, before.size(), before), 0) << "the log is never emptied or cut";
    EXPECT_FALSE(std::filesystem::exists(path + ".0")) << "a failed write is no reason to rotate";
    const std::string complaint = "the log " + path + " cannot be written";
    ASSERT_NE(said.find(complaint), std::string::npos) << said;
    EXPECT_EQ(said.find(complaint, said.find(complaint) + 1), std::string::npos) << "said once:\n" << said;

    std::filesystem::remove(dir + "/filler");
    // The file is read right after this call with no wait, so the held lines must be written by
    // the time it returns, and ahead of its own line.
    logger.information("after");
    const std::string after = TempSystemRoot::read(path);
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    size_t at = before.size();
    for (int i = 0; i < 300; ++i) {
        // The space after the number keeps "during 1 " from matching "during 10 ". Searching on
        // from the previous hit proves the order, and the second search finds a line written
        // twice.
        const std::string text = "during " + std::to_string(i) + " ";
        const size_t found = after.find(text, at);
        ASSERT_NE(found, std::string::npos) << "held line " << i << " follows in order";
        EXPECT_EQ(after.find(text, found + 1), std::string::npos) << "line " << i << " once";
        at = found;
    }
    EXPECT_NE(after.find("] after\n", at), std::string::npos) << "and the log goes on";
}

// The daemon and its root-side logger append to one log. A line that the
// full disk cuts must not have its rest land after the other's lines.
TEST(CYNX2Logger, TwoWritersOfOneFullLogLeaveOnlyWholeLines)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root (CI runs as root)";
    SmallLogFolder small;
    ASSERT_TRUE(small.mounted()) << std::strerror(errno);
    const std::string &dir = small.dir;

    const std::string path = dir + "/agent.log";
    // Two loggers with different names on one path stand in for the two processes; each holds its
    // own unwritten lines.
    CYNX2Logger daemon, logger;
    ASSERT_TRUE(daemon.init("daemon", path, CYNX2Logger::MSG_FORMAT));
    ASSERT_TRUE(logger.init("logger", path, CYNX2Logger::MSG_FORMAT));
    daemon.information("before " + std::string(70, 'b'));
    // The first line takes 107 bytes of the log's only block and leaves 3,989. Daemon lines are
    // 100 bytes up to number 9 and 101 after that, so 39 fit whole and number 39 has just 60 bytes
    // left.
    small.fill();
    testing::internal::CaptureStderr();
    // The daemon's lines fill the file's last block and one is cut there;
    // once there is room the other writer comes first.
    for (int i = 0; i < 60; ++i)
        daemon.information("daemon " + std::to_string(i) + " " + std::string(61, 'd'));
    std::filesystem::remove(dir + "/filler");
    // The daemon still holds lines at this point, so this one reaches the file before them.
    logger.information("logger after");
    daemon.information("daemon after");
    // Called to end the capture; the text itself is not examined.
    testing::internal::GetCapturedStderr();

    const std::string text = TempSystemRoot::read(path);
    std::istringstream lines(text);
    // The rest of a cut line, landing after the other writer's line, would begin without a letter
    // and stamp and so fail this pattern.
    const std::regex whole(R"(^[A-Z] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[\w+\] .*)");
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, whole)) << "a cut line: \"" << line << "\"";
    // Each daemon line must be there exactly once, including those logged while the disk was full;
    // their order is not checked here.
    for (int i = 0; i < 60; ++i) {
        const std::string mark = "] daemon " + std::to_string(i) + " ";
        const size_t found = text.find(mark);
        ASSERT_NE(found, std::string::npos) << mark;
        EXPECT_EQ(text.find(mark, found + 1), std::string::npos) << mark << " once";
    }
    EXPECT_NE(text.find("] logger after\n"), std::string::npos);
}
