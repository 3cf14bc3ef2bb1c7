// Connect files: the record a connected session writes, its lock, the
// folder and file rules, the restore at start-up with its wait, and the
// watcher that gives the file up when it is deleted.
#include "session_connected.h"
#include "support.h"

#include <qel_light/session/session_flags.h>

#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/lock_file.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qel_light_test::ConnectedSession;
using qel_light_test::flag_on;

namespace {

using qel_light_test::mode_of;

qeljson::element read_record(const std::string &path)
{
    std::string bytes;
    mirn::get_file(bytes, path);
    mirn::netbuf in = mirn::netbuf::from_string(bytes);
    qeljson::element e;
    e.pop(in, false);
    return e;
}

std::string text_at(const qeljson::element &e, const std::string &path)
{
    bool found = false;
    return e.c_get_value_auto(path, &found, std::string("<none>"));
}

long long number_at(const qel_light::configuration_ref &c, const std::string &key)
{
    qeljson::element e;
    if (!c->get(key, e) || !e.number_value())
        return -1;
    return *e.number_value();
}

void write_record(const std::string &path, const qeljson::element &e, mode_t mode = 0600)
{
    mirn::netbuf out;
    e.push(out);
    mirn::put_file(path, out);
    ::chmod(path.c_str(), mode);
}

// Holds an exclusive lock on `path` in another process until killed.
pid_t hold_lock_elsewhere(const std::string &path)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls after a fork of a threaded process.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return c == '1' ? pid : -1;
}

// Whether another process can take an exclusive lock on `path` now.
bool lockable_elsewhere(const std::string &path)
{
    int result[2];
    if (::pipe(result) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? '1' : '0';
        (void)!::write(result[1], &ok, 1);
        ::_exit(0);
    }
    char c = 0;
    (void)!::read(result[0], &c, 1);
    ::close(result[0]);
    ::close(result[1]);
    ::waitpid(pid, nullptr, 0);
    return c == '1';
}

// Counts the restore's sleeps; `on_sleep` may free what it waits for.
class sleep_clock : public qel_light_test::manual_clock {
public:
    void sleep(int64_t ms) override
    {
        sleeps.push_back(ms);
        if (on_sleep)
            on_sleep(int(sleeps.size()));
        if (sleeps.size() > 50)
            throw std::runtime_error("waited too long");
    }
    std::vector<int64_t> sleeps;
    std::function<void(int)> on_sleep;
};

struct ConnectFile : ConnectedSession {
    void SetUp() override
    {
        ConnectedSession::SetUp();
        dir = root + "/sessions";
    }
    void connect_with_sid()
    {
        connect();
        config->set("session_params.sid_string", std::string("\x12\xab", 2));
        config->set("session_params.key_string", "k3y");
    }
    // A second session of this process, never connected.
    qel_light_test::recording_session *fresh(const std::vector<std::string> &args,
                                            std::shared_ptr<qel_light::session_clock> c = nullptr)
    {
        auto *r = new qel_light_test::recording_session(events);
        second = mirn::object<qel_light::session>(r);
        r->set_clock(c ? c : clock);
        second_config = qel_light::configuration_simple("second" + std::to_string(++seq));
        qeljson::element a;
        for (const std::string &s : args)
            a.make_array().emplace_back().make_string() = s;
        second_config->set("app_args", a);
        r->init(second_config, notifier);
        return r;
    }
    void TearDown() override
    {
        if (second)
            second->connect_file_clear(false);
        second.reset();
        ConnectedSession::TearDown();
    }
    qeljson::element sample_record()
    {
        qeljson::element e;
        e["session_params.sid_string"].make_string() = "ab";
        e["session_params.key_string"].make_string() = "key";
        e["connect_params.original"].make_string() = "relay.test:443";
        e["reconnect_params.s1"].make_string() = "secret";
        e["external_params.gui"].make_string() = "g";
        e["app_on.connect.a"].make_string() = "1";
        e["app_run.echo2"].make_string() = "true";
        return e;
    }

    std::string dir;
    mirn::object<qel_light::session> second;
    qel_light::configuration_ref second_config;
    int seq = 0;
};

TEST_F(ConnectFile, SaveWritesAPrivateRecordNamedByTheSidAndLocksIt)
{
    connect_with_sid();
    std::string path;
    ASSERT_TRUE(s->connect_file_save(dir, path)) << dump();
    EXPECT_EQ(path, dir + "/12ab.dat");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path + ".lock"), 0600u);
    const qeljson::element r = read_record(path);
    EXPECT_EQ(text_at(r, "session_params.key_string"), "k3y");
    EXPECT_EQ(text_at(r, "connect_params.original"), "relay.test:443");
    EXPECT_EQ(text_at(r, "binary"), mirn::get_exe_path());
    EXPECT_EQ(text_at(r, "args"), "--connect-restore \"" + path + "\"");
    ASSERT_NE(r.c_get("reconnect_params"), nullptr);
    EXPECT_EQ(r.c_get("reconnect_params")->kind(), qeljson::element_kind::object);
    // One holder per path: the lock is taken, in this process and for
    // every other.
    EXPECT_EQ(qel_light::lock_session(path, nullptr), nullptr);
    EXPECT_FALSE(lockable_elsewhere(path + ".lock"));

    std::string again = "unchanged";
    EXPECT_TRUE(s->connect_file_save(dir, again));
    EXPECT_EQ(again, "unchanged");
    // Giving it up, as stop() does, removes the file and the lock.
    s->stop();
    EXPECT_FALSE(mirn::file_exists(path));
    EXPECT_FALSE(mirn::file_exists(path + ".lock"));
    EXPECT_EQ(s->connect_file_path(), "");
}

TEST_F(ConnectFile, RecordNeedsTheChannelAndTheSid)
{
    qel_light_test::log_capture logs;
    std::string path;
    EXPECT_FALSE(fresh({})->connect_file_save(dir, path));
    EXPECT_TRUE(logs.has("saving state when not connected!"));
    connect();
    config->erase("session_params.sid_string");
    EXPECT_FALSE(s->connect_file_save(dir, path));
    EXPECT_TRUE(logs.has("saving state when no sid string!"));
    EXPECT_FALSE(mirn::file_exists(dir + "/.dat"));
}

TEST_F(ConnectFile, FoldersOthersCouldWriteAreRefused)
{
    connect_with_sid();
    ::mkdir((root + "/real").c_str(), 0700);
    ASSERT_EQ(::symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
    struct {
        const char *name;
        mode_t mode;
        bool ok;
    } cases[] = {
        {"own", 0700, true},
        {"shared", 01777, true},
        {"open", 0777, false},
        {"group", 0770, false},
        {"link", 0, false},
    };
    for (const auto &c : cases) {
        const std::string d = root + "/" + c.name;
        if (c.mode) {
            ::mkdir(d.c_str(), 0700);
            ::chmod(d.c_str(), c.mode);
        }
        std::string path;
        EXPECT_EQ(s->connect_file_save(d, path), c.ok) << c.name;
        EXPECT_EQ(mirn::file_exists(d + "/12ab.dat"), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(mode_of(path), 0600u) << c.name;
            s->connect_file_clear(true);
        }
    }
}

TEST_F(ConnectFile, InstructionForTheRestartHelper)
{
    connect_with_sid();
    ::mkdir(dir.c_str(), 0700);
    qeljson::element instruction;
    ASSERT_TRUE(s->connect_info_create(dir, instruction));
    EXPECT_EQ(text_at(instruction, "id"), "12ab");
    EXPECT_EQ(text_at(instruction, "command"), "connect_restore");
    EXPECT_EQ(text_at(instruction, "opts.file_check"), dir + "/12ab.dat");
    const qeljson::element r = read_record(dir + "/12ab.dat");
    EXPECT_EQ(r.c_get("binary"), nullptr);
    EXPECT_EQ(r.c_get("args"), nullptr);
    EXPECT_EQ(mode_of(dir + "/12ab.dat"), 0600u);
    qeljson::element untouched;
    EXPECT_TRUE(s->connect_info_create(dir, untouched));
    EXPECT_TRUE(untouched.is_null());
    EXPECT_FALSE(fresh({})->connect_info_create("", untouched));
}

TEST_F(ConnectFile, RestoreWaitsForTheHolderThenTakesTheRecord)
{
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/abcd.dat";
    write_record(path, sample_record());
    const pid_t holder = hold_lock_elsewhere(path + ".lock");
    ASSERT_GT(holder, 0);
    auto c = std::make_shared<sleep_clock>();
    std::string seen;
    c->on_sleep = [&](int n) {
        if (n == 12) {
            // The old owner rewrote the record before it went.
            qeljson::element newer = sample_record();
            newer["connect_params.original"].make_string() = "relay2.test:443";
            write_record(path, newer);
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
    };
    auto *r = fresh({"--connect-restore", path, "--x"}, c);
    second_config->set("app_on.connect.b", "2");
    second_config->set("app_on.connect.a", "0");
    EXPECT_TRUE(r->connect_check(&seen));
    EXPECT_EQ(seen, std::to_string(holder));
    EXPECT_EQ(c->sleeps, (std::vector<int64_t>{500, 1000, 1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5000, 5000}));
    EXPECT_EQ(second_config->get("session_params.__restore_connection__"), "true");
    EXPECT_EQ(second_config->get("session_params.key_string"), "key");
    EXPECT_EQ(second_config->get("connect_params.original"), "relay2.test:443");
    EXPECT_EQ(second_config->get("reconnect_params.s1"), "secret");
    EXPECT_EQ(second_config->get("app_on.connect.a"), "1");
    EXPECT_EQ(second_config->get("app_on.connect.b"), "2");
    EXPECT_EQ(second_config->get("app_run.echo2"), "true");
    EXPECT_EQ(r->connect_file_path(), path);
    EXPECT_EQ(mode_of(path + ".lock"), 0600u);
    EXPECT_FALSE(lockable_elsewhere(path + ".lock"));
}

TEST_F(ConnectFile, RestoreWaitsWhileAnotherUserHasTheConsole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to hand the console to another user";
    ::mkdir((root + "/dev").c_str(), 0755);
    const std::string console = root + "/dev/console";
    mirn::put_file(console, "");
    ASSERT_EQ(::chown(console.c_str(), 4242, 4242), 0);
    ::mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/abcd.dat";
    write_record(path, sample_record());
    auto c = std::make_shared<sleep_clock>();
    c->on_sleep = [&](int n) {
        if (n == 3)
            (void)!::chown(console.c_str(), ::getuid(), ::getgid());
    };
    qel_light_test::log_capture logs;
    std::string seen;
    EXPECT_TRUE(fresh({"--wait-for-console", "--connect-restore", path, "--x"}, c)->connect_check(&seen));
    EXPECT_EQ(c->sleeps.size(), 3u);
    EXPECT_TRUE(logs.has("not on console"));
}

TEST_F(ConnectFile, RestoreReadsOnlyThisUsersOwnFilesAndDeletesOnlyItsOwnJunk)
{
    ::mkdir(dir.c_str(), 0700);
    write_record(dir + "/good.rec", sample_record());
    mirn::put_file(dir + "/12ab.dat", "not an element");
    mirn::put_file(dir + "/notes.txt", "not an element");
    ASSERT_EQ(::symlink((dir + "/good.rec").c_str(), (dir + "/feed.dat").c_str()), 0);
    write_record(dir + "/beef.dat", sample_record());
    const bool can_chown = ::geteuid() == 0 && ::chown((dir + "/beef.dat").c_str(), 4242, 4242) == 0;
    struct {
        const char *file;
        bool remains;
    } cases[] = {
        {"12ab.dat", false},   // undecodable, named and owned like ours: deleted
        {"notes.txt", true},   // undecodable but not named like a connect file
        {"feed.dat", true},    // a link is never followed nor deleted
        {"missing.dat", false},
        {"beef.dat", true},    // another user's record is neither used nor deleted
    };
    for (const auto &c : cases) {
        if (std::string(c.file) == "beef.dat" && !can_chown)
            continue;
        const std::string path = dir + "/" + c.file;
        auto *r = fresh({"--connect-restore", path, "--x"});
        EXPECT_FALSE(r->connect_check(nullptr)) << c.file;
        EXPECT_TRUE(second_config->get_map("connect_params").empty()) << c.file;
        struct stat st{};
        EXPECT_EQ(::lstat(path.c_str(), &st) == 0, c.remains) << c.file;
        EXPECT_FALSE(mirn::file_exists(path + ".lock")) << c.file;
    }
    // "--connect" as the last argument has no value and is not seen.
    auto *r = fresh({"--x", "--connect"});
    r->connect_check(nullptr);
    EXPECT_EQ(second_config->get("session_params.code"), "");
}

TEST_F(ConnectFile, DeletingTheFileEndsOwnershipOnceWithBothFlags)
{
    flag_on resume(qel_light::flag_restart_resume_in_root);
    flag_on watch(qel_light::flag_clear_on_connect_file_delete);
    ASSERT_TRUE(resume.ok() && watch.ok());
    connect_with_sid();
    std::string path;
    ASSERT_TRUE(s->connect_file_save(dir, path));
    EXPECT_EQ(number_at(config, "restart_enabled"), 1);
    mirn::put_file(dir + "/other", "x"); // a change that leaves the file
    ::unlink(path.c_str());
    // The watch may be set up after the deletion: further changes in the
    // folder report it then.
    for (int i = 0; i < 200 && mirn::file_exists(path + ".lock"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (i % 8 == 7)
            mirn::put_file(dir + "/other" + std::to_string(i), "x");
    }
    EXPECT_FALSE(mirn::file_exists(path + ".lock"));
    ASSERT_TRUE(qel_light_test::drain(qel_light::ThreadPool::connect));
    EXPECT_EQ(number_at(config, "restart_enabled"), 0);
    EXPECT_EQ(s->connect_file_path(), "");
}

TEST_F(ConnectFile, WithoutTheFlagRestartEnabledIsNeverWritten)
{
    connect_with_sid();
    std::string path;
    ASSERT_TRUE(s->connect_file_save(dir, path));
    s->connect_file_clear(true);
    EXPECT_EQ(config->count("restart_enabled"), 0u);
}

} // namespace
