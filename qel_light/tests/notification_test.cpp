#include "support.h"

#include <qel_light/session/notification.h>

#include <mirn-rpt/core/signals.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace qel_light;
using qel_light_test::log_capture;
using qel_light_test::temp_folder;

namespace {

const notification_env fixed_env{[] { return 42L; }, [] { return std::time_t(1700000000); }};

using mirn_test::read_file;

// The launcher's end of the FIFO: opens it (which lets the writer's open
// return) and reads until the writer closes it.
std::future<std::string> read_fifo(const std::string &path)
{
    return std::async(std::launch::async, [path] {
        std::string text;
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return std::string("open failed");
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(n));
        ::close(fd);
        return text;
    });
}

TEST(NotificationTest, WithoutOptionsEveryOperationIsDropped)
{
    temp_folder dir("notify");
    notification_ref n = create_notification({"--connect", "123", "--notification-file"}, fixed_env);
    EXPECT_FALSE(n->has_slot());
    n->notify(1, 123);
    n->write_status({{"status", "connected"}});
    n.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(NotificationTest, SlotRecordsKeepParametersAndTimeOverEntries)
{
    temp_folder dir("notify");
    const std::string slot = dir.path + "/slot.txt";
    notification_ref n = create_notification({"--notification-slot", "name=" + slot}, fixed_env);
    ASSERT_TRUE(n->has_slot());
    EXPECT_EQ(read_file(slot), "pid=42&status=start&time=1700000000\n");

    struct {
        notification_i::string_map entries;
        const char *line;
    } cases[] = {
        {{{"code", "123 456"}, {"status", "connecting"}}, "code=123+456&pid=42&status=connecting&time=1700000000\n"},
        {{{"time", "1"}, {"pid", "7"}, {"", "dropped"}, {"a/b", "x-y.z~"}},
         "a%2fb=x%2dy%2ez%7e&pid=42&time=1700000000\n"},
        {{}, "pid=42&time=1700000000\n"},
    };
    for (const auto &c : cases) {
        n->write_status(c.entries);
        EXPECT_EQ(read_file(slot), c.line);
    }
    n.reset();
    EXPECT_EQ(read_file(slot), "pid=42&status=quit&time=1700000000\n");
}

TEST(NotificationTest, SlotParameterNamedStatusWinsOverEveryRecord)
{
    temp_folder dir("notify");
    const std::string slot = dir.path + "/s";
    notification_ref n =
        create_notification({"--notification-slot", "status=fixed&id=a%20b&name=" + slot}, fixed_env);
    EXPECT_EQ(read_file(slot), "id=a+b&pid=42&status=fixed&time=1700000000\n");
    n->write_status({{"status", "connected"}});
    EXPECT_EQ(read_file(slot), "id=a+b&pid=42&status=fixed&time=1700000000\n");
}

TEST(NotificationTest, CreationWalkStopsAtABadSlot)
{
    temp_folder dir("notify");
    const std::string fifo_path = dir.path + "/never";
    struct {
        const char *slot_value;
        const char *log;
    } cases[] = {
        {"id=1", "notifications: missing name"},
        {"name=&id=1", "notifications: missing name"},
        {"name=/nonexistent-dir/x/slot", "notifications: failed to open file"},
    };
    for (const auto &c : cases) {
        log_capture log;
        notification_ref n =
            create_notification({"--notification-slot", c.slot_value, "--notification-file", fifo_path}, fixed_env);
        EXPECT_FALSE(n->has_slot()) << c.slot_value;
        EXPECT_TRUE(log.has(c.log)) << log.all();
        n->write_status({{"status", "x"}});
        n.reset();
        EXPECT_FALSE(std::filesystem::exists(fifo_path)) << "the rest of the arguments is not looked at";
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(NotificationTest, OptionNamesAreAlsoReadAsValues)
{
    temp_folder dir("notify");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    {
        notification_ref n = create_notification(
            {"--notification-file", "--notification-slot", "name=slot"}, fixed_env);
        EXPECT_TRUE(n->has_slot());
        n->notify(3, 4);
    }
    std::filesystem::current_path(before);
    EXPECT_EQ(read_file(dir.path + "/--notification-slot"), "3 4\n0 0\n");
    EXPECT_EQ(read_file(dir.path + "/slot"), "pid=42&status=quit&time=1700000000\n");
}

TEST(NotificationTest, FifoCarriesTheLinesInOrderAndEndsWithZeroZero)
{
    temp_folder dir("notify");
    const std::string fifo = dir.path + "/status.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::future<std::string> reader = read_fifo(fifo);
    {
        notification_ref n = create_notification({"--wait-for-console", "--notification-file", fifo}, fixed_env);
        EXPECT_FALSE(n->has_slot());
        n->notify(1, 4294967296ull + 5);
        n->notify(2 + 4 + 8 + 64, 0);
        n->notify(0, 0);
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reader.get(), "1 4294967301\n78 0\n0 0\n0 0\n");
}

TEST(NotificationTest, WritersOnManyThreadsNeitherTearNorLoseAnything)
{
    temp_folder dir("notify");
    const std::string fifo = dir.path + "/status.fifo";
    const std::string slot = dir.path + "/slot";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::future<std::string> reader = read_fifo(fifo);
    constexpr int threads = 4, per_thread = 200;
    {
        notification_ref n =
            create_notification({"--notification-file", fifo, "--notification-slot", "name=" + slot}, fixed_env);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([n, t] {
                for (int i = 0; i < per_thread; ++i) {
                    n->notify(uint64_t(t + 1), uint64_t(i));
                    if (n->has_slot())
                        n->write_status({{"status", "connected"}, {"viewing", std::string(100, 'a' + t)}});
                }
            });
        for (std::thread &w : writers)
            w.join();
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::istringstream lines(reader.get());
    std::vector<int> next(threads + 1, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        unsigned long a = 99, b = 0;
        char tail = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu%c", &a, &b, &tail), 2) << line;
        ASSERT_LE(a, unsigned(threads));
        if (a > 0) {
            EXPECT_EQ(b, unsigned(next[a]++)) << "one thread's lines keep their order";
        }
        ++count;
    }
    EXPECT_EQ(count, threads * per_thread + 1);
    EXPECT_EQ(read_file(slot), "pid=42&status=quit&time=1700000000\n");
}

} // namespace

namespace {

size_t count_lines(log_capture &log, const std::string &text)
{
    size_t n = 0;
    for (const std::string &line : log.taken())
        n += line.find(text) != std::string::npos;
    return n;
}

// Paths from the launcher's command line: a link planted at either of them
// is never followed, another user's file there is never written, and a file
// we make is 0600.
TEST(NotificationTest, OutputPathsNeverFollowALinkNorWriteAnotherOwnersFile)
{
    temp_folder dir("notify");
    const bool root = ::geteuid() == 0;
    const std::string victim = dir.path + "/victim";
    {
        std::ofstream(victim) << "keep me\n";
    }
    if (root) {
        ASSERT_EQ(::chown(victim.c_str(), 12345, 12345), 0);
    }
    ASSERT_EQ(::symlink(victim.c_str(), (dir.path + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), (dir.path + "/dangling").c_str()), 0);

    struct row {
        const char *what;
        std::string path;
        bool opens;
        bool needs_root;
    };
    const row rows[] = {
        {"a link to another's file", dir.path + "/link", false, false},
        {"a link to nowhere", dir.path + "/dangling", false, false},
        {"another's file itself", victim, false, true},
        {"a new file", dir.path + "/fresh", true, false},
    };
    for (const row &r : rows) {
        if (r.needs_root && !root)
            continue;
        for (const char *option : {"--notification-slot", "--notification-file"}) {
            SCOPED_TRACE(std::string(r.what) + " " + option);
            log_capture log;
            const std::string value = std::string(option) == "--notification-slot" ? "name=" + r.path : r.path;
            notification_env env = fixed_env;
            env.fifo_wait_ms = 0;
            notification_ref n = create_notification({option, value}, env);
            n->notify(1, 2);
            n.reset();
            EXPECT_EQ(log.has("notifications: failed to open file"), !r.opens) << log.all();
            EXPECT_EQ(read_file(victim), "keep me\n");
            struct stat st{};
            ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, root ? 12345u : ::geteuid());
            EXPECT_FALSE(std::filesystem::exists(dir.path + "/nowhere"));
            if (r.opens) {
                ASSERT_EQ(::lstat(r.path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                std::filesystem::remove(r.path);
            }
        }
    }
}

// A slot file swapped for a link after creation is not written through; the
// failure is logged once however many records follow.
TEST(NotificationTest, ASlotSwappedForALinkIsNotWrittenAndTheFailureIsLoggedOnce)
{
    temp_folder dir("notify");
    const std::string slot = dir.path + "/slot", victim = dir.path + "/victim";
    {
        std::ofstream(victim) << "keep me\n";
    }
    log_capture log;
    notification_ref n = create_notification({"--notification-slot", "name=" + slot}, fixed_env);
    ASSERT_TRUE(n->has_slot());
    ASSERT_EQ(read_file(slot), "pid=42&status=start&time=1700000000\n");
    ASSERT_EQ(::unlink(slot.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), slot.c_str()), 0);
    n->write_status({{"status", "connecting"}});
    n->write_status({{"status", "connected"}});
    n.reset();
    EXPECT_EQ(read_file(victim), "keep me\n");
    EXPECT_EQ(count_lines(log, "notifications: cannot write to the slot file"), 1u) << log.all();
}

// Nobody ever reads the FIFO: creation gives it up after its wait instead of
// blocking the session for good.
TEST(NotificationTest, AFifoNobodyReadsIsGivenUpAfterItsWait)
{
    temp_folder dir("notify");
    const std::string fifo = dir.path + "/status.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    log_capture log;
    notification_env env = fixed_env;
    env.fifo_wait_ms = 200;
    auto made = std::async(std::launch::async, [&] {
        notification_ref n = create_notification({"--notification-file", fifo}, env);
        n->notify(1, 2);
        return true;
    });
    if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waited for a reader without end";
        // Let the blocked writer go so that the test can end.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        made.wait();
        ::close(fd);
        return;
    }
    EXPECT_TRUE(made.get());
    EXPECT_TRUE(log.has("notifications: failed to open file")) << log.all();
}

// The launcher's reader goes away: every later line fails, and the log says
// so once.
TEST(NotificationTest, AFifoWhoseReaderLeftIsLoggedOnce)
{
    // As the session host does from its start on.
    mirn::disable_sigpipe();
    temp_folder dir("notify");
    const std::string fifo = dir.path + "/status.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        return fd >= 0 && ::close(fd) == 0;
    });
    log_capture log;
    notification_ref n = create_notification({"--notification-file", fifo}, fixed_env);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(reader.get());
    n->notify(1, 2);
    n->notify(3, 4);
    n.reset();
    EXPECT_FALSE(log.has("failed to open file")) << log.all();
    EXPECT_EQ(count_lines(log, "notifications: cannot write to the file"), 1u) << log.all();
}

} // namespace
