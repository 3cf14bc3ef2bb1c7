#include <QtUtils/qtutils_qellight.h>

#include "qt_environment.h"

#include <mirn-rpt/core/exception.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qellight_tests {

using qtutils_test::temp_dir;
using qtutils_test::wait_until;
namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string item;
    while (std::getline(in, item, '\t'))
        out.push_back(item);
    return out;
}

TEST(QelLightArguments, LineQuotesEachArgumentSoItSplitsBackUnchanged)
{
    struct row {
        std::vector<QString> added;
        QString line;
    };
    const std::vector<row> rows = {
        {{}, "--wait-for-exit"},
        {{"--auto-close", "--connect", "123 456"}, "--wait-for-exit --auto-close --connect '123 456'"},
        {{""}, "--wait-for-exit \"\""},
        {{"it's"}, "--wait-for-exit 'it'\\''s'"},
        {{"main?sticky&pos=rightbottom"}, "--wait-for-exit 'main?sticky&pos=rightbottom'"},
        {{"aZ09-_./=:,+%"}, "--wait-for-exit aZ09-_./=:,+%"},
        {{"say \"hi\""}, "--wait-for-exit 'say \"hi\"'"},
        {{"&;|$`?*()<>~#\\"}, "--wait-for-exit '&;|$`?*()<>~#\\'"},
        {{"$HOME"}, "--wait-for-exit '$HOME'"},
        {{QString::fromUtf8("d\xc3\xa9j\xc3\xa0")}, QString::fromUtf8("--wait-for-exit 'd\xc3\xa9j\xc3\xa0'")},
    };
    for (const row &r : rows) {
        QtUtils::QelLight light{QByteArray()};
        for (const QString &arg : r.added)
            light.addArg(arg);
        EXPECT_EQ(light.args, r.line);
        QStringList split;
        ASSERT_TRUE(QtUtils::splitArgs(light.args, &split)) << light.args.toStdString();
        QStringList expected{"--wait-for-exit"};
        for (const QString &arg : r.added)
            expected << arg;
        EXPECT_EQ(split, expected) << light.args.toStdString();
    }
}

TEST(QelLightArguments, AddArgRefusesLineBreaksAndNulLeavingTheLine)
{
    for (const QString &bad : {QString("a\nb"), QString("a\rb"), QString(QChar(0)) + "x"}) {
        QtUtils::QelLight light{QByteArray()};
        light.addArg("--keep");
        EXPECT_THROW(light.addArg(bad), mirn::exception);
        EXPECT_THROW(light.addArg("--opt", bad), mirn::exception);
        EXPECT_THROW(light.addSecretArg("--password", bad), mirn::exception);
        EXPECT_EQ(light.args, "--wait-for-exit --keep");
        EXPECT_TRUE(light.secretArgs.isEmpty());
    }
    QtUtils::QelLight light{QByteArray()};
    EXPECT_THROW(light.addSecretArg("--password", "ends\\"), mirn::exception);
    EXPECT_TRUE(light.secretArgs.isEmpty());
}

TEST(QelLightArguments, SplitReadsQuotesAndBackslashesAsTheShellDoes)
{
    struct row {
        QString line;
        bool ok;
        QStringList args;
    };
    const std::vector<row> rows = {
        {"a  b\tc", true, {"a", "b", "c"}},
        {"'a b'c\"d e\" f", true, {"a bcd e", "f"}},
        {"\"x\\\"y\\\\z\\$\\`\\n\"", true, {"x\"y\\z$`\\n"}},
        {"a\\ b \\'", true, {"a b", "'"}},
        {"\"\" ''", true, {"", ""}},
        {"--output-file \"/tmp/a b.out\"", true, {"--output-file", "/tmp/a b.out"}},
        {"'open", false, {}},
        {"\"open", false, {}},
        {"end\\", false, {}},
    };
    for (const row &r : rows) {
        QStringList out{"untouched"};
        EXPECT_EQ(QtUtils::splitArgs(r.line, &out), r.ok) << r.line.toStdString();
        EXPECT_EQ(out, r.ok ? r.args : QStringList{"untouched"}) << r.line.toStdString();
    }
}

TEST(QelLightArguments, LogTextMasksPasswordKeyAndTokenValues)
{
    struct row {
        QStringList args;
        QString shown;
    };
    const std::vector<row> rows = {
        {{"--password", "hunter2", "--auto-close"}, "--password *** --auto-close"},
        {{"--web-login", "tok", "--session-key=abc"}, "--web-login *** --session-key=***"},
        {{"--token", "t", "--connect", "123"}, "--token *** --connect 123"},
        {{"--username", "bob", "password"}, "--username bob password"},
        {{"--password"}, "--password"},
    };
    for (const row &r : rows)
        EXPECT_EQ(QtUtils::maskedArgs(r.args), r.shown);
}

// handle() run on this thread: the signals come at once.
TEST(QelLightFifo, LinesBecomeAliveCodeAndStatusSignals)
{
    struct row {
        std::string input;
        std::vector<std::string> events;
    };
    const std::vector<row> rows = {
        {"1 4711\n6 0\n", {"alive", "code 4711", "status 110"}},
        {"32768 0\n1 5\n", {"alive"}},
        {"10 16\n", {"alive"}},
        {"10 15\n", {"alive", "status 101"}},
        {"0 0\n", {"alive"}},
        {"hello\nx 1\n", {}},
        {"hello\n1 7\n", {"alive", "code 7"}},
        {"99999999999 1\n", {}},
        {"2 -3\n-6 0\n", {"alive", "status 100"}},
        {"1 8\n" + std::string(100, 'z') + "\n14 2\n", {"alive", "code 8", "status 111"}},
        {"1 9", {"alive", "code 9"}},
    };
    temp_dir tmp;
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().c_str());
    for (const row &r : rows) {
        QtUtils::QelLightThread reader(nullptr, QByteArray(), QString(), QString());
        std::vector<std::string> events;
        QObject::connect(&reader, &QtUtils::QelLightThread::processAlive, [&](bool) { events.push_back("alive"); });
        QObject::connect(&reader, &QtUtils::QelLightThread::code,
                         [&](const QString &c) { events.push_back("code " + c.toStdString()); });
        QObject::connect(&reader, &QtUtils::QelLightThread::status, [&](bool c, bool s, bool v) {
            events.push_back(std::string("status ") + (c ? "1" : "0") + (s ? "1" : "0") + (v ? "1" : "0"));
        });
        std::string input = r.input;
        FILE *in = fmemopen(input.data(), input.size(), "r");
        ASSERT_NE(in, nullptr);
        reader.handle(in);
        std::fclose(in);
        EXPECT_EQ(events, r.events) << r.input;
        EXPECT_EQ(reader.alive, !r.events.empty()) << r.input;
    }
    qputenv("TMPDIR", saved);
}

// The release wait of every FifoTimeout: records the delay and holds until
// the test lets it go.
struct release_gate {
    std::mutex m;
    std::condition_variable cv;
    std::vector<long long> asked;
    int returned = 0;
    bool open = false;

    void wait(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(m);
        asked.push_back(delay.count());
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        ++returned;
        cv.notify_all();
    }
    size_t calls()
    {
        std::lock_guard lock(m);
        return asked.size();
    }
    void release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    bool all_returned(int ms)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return returned == int(asked.size()); });
    }
};

class QelLightLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        root = dir.path() + "/root";
        tmpdir = dir.path() + "/tmpdir";
        for (const std::string &d : {root + "/tmp", root + "/fake", tmpdir})
            fs::create_directories(d);
        saved_tmpdir = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmpdir.c_str());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        QtUtils::FifoTimeout::setReleaseWait([this](std::chrono::milliseconds d) { gate->wait(d); });
    }
    void TearDown() override
    {
        gate->release();
        EXPECT_TRUE(gate->all_returned(10000));
        QtUtils::FifoTimeout::setReleaseWait(nullptr);
        unsetenv("QEL_SYSTEM_ROOT");
        qputenv("TMPDIR", saved_tmpdir);
        // Let the released timeouts' deferred deletions run.
        wait_until([] { return false; }, 50);
    }

    void knob(const std::string &name, const std::string &text = std::string())
    {
        std::ofstream(root + "/fake/session_client." + name) << text;
    }

    // Starts the launcher and records its signals until `done`.
    void launch(QtUtils::QelLight *light)
    {
        QObject::connect(light, &QtUtils::QelLight::code, &context,
                         [this](const QString &c) { events.push_back("code " + c.toStdString()); });
        QObject::connect(light, &QtUtils::QelLight::status, &context, [this](bool c, bool s, bool v) {
            events.push_back(std::string("status ") + (c ? "1" : "0") + (s ? "1" : "0") + (v ? "1" : "0"));
        });
        QObject::connect(light, &QtUtils::QelLight::done, &context, [this](bool ok) {
            events.push_back(ok ? "done 1" : "done 0");
            finished = true;
        });
        light->start();
    }
    bool wait_done() { return wait_until([this] { return finished; }, 20000); }

    static QByteArray client_bytes()
    {
        QFile f(QStringLiteral(QTUTILS_FAKE_SESSION_CLIENT));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The arguments of the first start.
    std::vector<std::string> client_args()
    {
        std::ifstream in(root + "/fake/session_client.args");
        std::string line;
        std::getline(in, line);
        return split_tabs(line);
    }
    bool empty_dir(const std::string &d) { return fs::is_empty(d); }

    temp_dir dir;
    std::string root, tmpdir;
    QByteArray saved_tmpdir;
    std::shared_ptr<release_gate> gate = std::make_shared<release_gate>();
    QObject context;
    std::vector<std::string> events;
    bool finished = false;
};

TEST_F(QelLightLaunch, DownloadedProgramReportsAndEveryFileOfTheLaunchIsRemoved)
{
    knob("status", "6 0\n10 16\n10 15\n");
    auto *light = new QtUtils::QelLight(client_bytes());
    ASSERT_FALSE(light->program.isEmpty());
    light->addArg("--session-message", "it's $HOME `id` \"quoted\"");
    light->addSecretArg("--password", "se\"cr et");
    launch(light);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(events, (std::vector<std::string>{"code 4711", "status 110", "status 101", "done 1"}));

    const std::vector<std::string> args = client_args();
    ASSERT_EQ(args.size(), 9u) << read_file(root + "/fake/session_client.args");
    EXPECT_EQ(args[0], "--wait-for-exit");
    EXPECT_EQ(args[1], "--session-message");
    EXPECT_EQ(args[2], "it's $HOME `id` \"quoted\"");
    EXPECT_EQ(args[5], "--notification-file");
    const std::string fifo_dir = root + "/tmp/QelLight_FIFO_";
    ASSERT_EQ(args[6].size(), fifo_dir.size() + 6 + 5);
    EXPECT_EQ(args[6].rfind(fifo_dir, 0), 0u);
    EXPECT_EQ(args[6].substr(args[6].size() - 5), "/fifo");
    // The launch's other files sit in the FIFO's folder.
    const std::string folder = args[6].substr(0, args[6].size() - 4);
    EXPECT_EQ(args[3], "--cmd");
    EXPECT_EQ(args[4].rfind(folder, 0), 0u);
    EXPECT_EQ(args[4].substr(args[4].size() - 4), ".cmd");
    EXPECT_EQ(args[7], "--output-file");
    EXPECT_EQ(args[8].rfind(folder, 0), 0u);
    EXPECT_EQ(args[8].substr(args[8].size() - 4), ".out");
    // The secret went only through the owner-only file.
    EXPECT_EQ(read_file(root + "/fake/session_client.cmd"), "\"--password\" \"se\\\"cr et\"\n");
    EXPECT_EQ(read_file(root + "/fake/session_client.args").find("cr et"), std::string::npos);
    // Program, output and command-line files, FIFO and its folder: all gone.
    EXPECT_TRUE(empty_dir(tmpdir));
    EXPECT_TRUE(empty_dir(root + "/tmp"));
}

TEST_F(QelLightLaunch, ProgramGivenByPathKeepsItsModeAndStays)
{
    const std::string program = dir.path() + "/client";
    fs::copy_file(QTUTILS_FAKE_SESSION_CLIENT, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    auto *light = new QtUtils::QelLight(QByteArray());
    light->programPath = QString::fromStdString(program);
    launch(light);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(events, (std::vector<std::string>{"code 4711", "done 1"}));
    struct stat st;
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(empty_dir(tmpdir));
}

// A caller that brings its own output file: the program gets that one
// alone (it takes the last one it is given) and finds its words there.
TEST_F(QelLightLaunch, ACallersOutputFileIsTheOnlyOne)
{
    knob("output", "777 S2\n");
    const std::string mine = dir.path() + "/mine.out";
    auto *light = new QtUtils::QelLight(client_bytes());
    light->ownOutputFile = false;
    light->addArg(QStringLiteral("--output-file"), QString::fromStdString(mine));
    launch(light);
    ASSERT_TRUE(wait_done());
    const std::vector<std::string> args = client_args();
    EXPECT_EQ(std::count(args.begin(), args.end(), std::string("--output-file")), 1)
        << read_file(root + "/fake/session_client.args");
    EXPECT_EQ(read_file(mine), "777 S2\n");
    EXPECT_TRUE(empty_dir(tmpdir));
}

TEST_F(QelLightLaunch, ProgramThatNeverOpensTheFifoIsLetGoAfterTheReleaseWait)
{
    knob("never_open");
    launch(new QtUtils::QelLight(client_bytes()));
    ASSERT_TRUE(wait_until([this] { return gate->calls() == 1; }, 10000));
    EXPECT_EQ(gate->asked[0], 15000);
    ASSERT_TRUE(wait_until([this] { return fs::exists(root + "/fake/session_client.args"); }, 10000));
    // The reader is held in its open until the release.
    EXPECT_FALSE(finished);
    gate->release();
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(events, (std::vector<std::string>{"done 0"}));
    EXPECT_TRUE(empty_dir(tmpdir));
    EXPECT_TRUE(empty_dir(root + "/tmp"));
}

TEST_F(QelLightLaunch, LinesWithoutTwoNumbersDoNotCountAsAlive)
{
    knob("garbage");
    launch(new QtUtils::QelLight(client_bytes()));
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(events, (std::vector<std::string>{"done 0"}));
}

TEST_F(QelLightLaunch, LaunchesThatCannotStartEndWithoutStartingAnything)
{
    struct row {
        const char *name;
        QByteArray bytes;
        QString path;
        std::string root_suffix;
    };
    const std::vector<row> rows = {
        {"no bytes, no path", QByteArray(), QString(), ""},
        {"path that does not exist", QByteArray(), QString::fromStdString(dir.path() + "/missing"), ""},
        {"dollar in the launch folder", client_bytes(), QString(), "a$b"},
        {"backquote in the launch folder", client_bytes(), QString(), "a`b"},
        {"double quote in the launch folder", client_bytes(), QString(), "a\"b"},
        {"single quote in the launch folder", client_bytes(), QString(), "a'b"},
        {"backslash in the launch folder", client_bytes(), QString(), "a\\b"},
    };
    for (const row &r : rows) {
        const std::string r_root = r.root_suffix.empty() ? root : dir.path() + "/" + r.root_suffix;
        for (const std::string &d : {r_root + "/tmp", r_root + "/fake"})
            fs::create_directories(d);
        setenv("QEL_SYSTEM_ROOT", r_root.c_str(), 1);
        finished = false;
        events.clear();
        auto *light = new QtUtils::QelLight(r.bytes);
        light->programPath = r.path;
        launch(light);
        ASSERT_TRUE(wait_done()) << r.name;
        EXPECT_EQ(events, (std::vector<std::string>{"done 0"})) << r.name;
        EXPECT_FALSE(fs::exists(r_root + "/fake/session_client.args")) << r.name;
        EXPECT_TRUE(empty_dir(r_root + "/tmp")) << r.name;
        EXPECT_TRUE(empty_dir(tmpdir)) << r.name;
    }
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
}

// A launcher that starts its program as another user (as the service's
// monitor launcher does) hands the launch's files over first: they are
// that user's alone, in a folder only that user and root can enter.
class handing_launcher : public QtUtils::QelLight {
public:
    struct entry {
        std::string name;
        uid_t uid;
        unsigned mode;
    };
    // Outlives the launcher, which deletes itself.
    struct record {
        bool refused = false, handed = false, handed_again = false;
        std::vector<entry> seen;
    };
    handing_launcher(QByteArray bytes, std::shared_ptr<record> r) : QtUtils::QelLight(std::move(bytes)), out(std::move(r)) {}
    bool startProcess(const QFileInfo &info, const QString &) override
    {
        out->refused = !handOver(-1);
        out->handed = handOver(4242);
        out->handed_again = handOver(4243);
        const std::string folder = QFile::encodeName(info.absolutePath()).toStdString();
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0)
            out->seen.push_back({".", st.st_uid, unsigned(st.st_mode & 07777)});
        for (const auto &e : fs::directory_iterator(folder))
            if (::lstat(e.path().c_str(), &st) == 0)
                out->seen.push_back({e.path().filename().string(), st.st_uid, unsigned(st.st_mode & 07777)});
        std::sort(out->seen.begin(), out->seen.end(), [](const entry &a, const entry &b) { return a.name < b.name; });
        return false;
    }
    std::shared_ptr<record> out;
};

TEST_F(QelLightLaunch, AHandedOverLaunchIsItsUsersAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    auto got = std::make_shared<handing_launcher::record>();
    auto *light = new handing_launcher(client_bytes(), got);
    light->addSecretArg("--password", "pw");
    launch(light);
    ASSERT_TRUE(wait_done());
    EXPECT_TRUE(got->refused) << "no uid, no hand-over";
    EXPECT_TRUE(got->handed);
    const std::string app = QCoreApplication::applicationName().toStdString() + "_QelLight";
    const std::vector<std::pair<std::string, unsigned>> want = {
        {".", 0700}, {"fifo", 0600}, {app + ".bin", 0700}, {app + ".cmd", 0600}, {app + ".out", 0600}};
    ASSERT_EQ(got->seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->seen[i].name, want[i].first);
        EXPECT_EQ(got->seen[i].uid, 4242u) << got->seen[i].name;
        EXPECT_EQ(got->seen[i].mode, want[i].second) << got->seen[i].name;
    }
    // The launch still removes what it made, the user's now.
    EXPECT_TRUE(empty_dir(root + "/tmp"));
}

// Once 4242 holds the folder, its names are 4242's to change: root never
// hands that folder on to 4243, whose start needs a folder of its own.
TEST_F(QelLightLaunch, AFolderHandedToOneUserIsNeverHandedToAnother)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    auto got = std::make_shared<handing_launcher::record>();
    launch(new handing_launcher(client_bytes(), got));
    ASSERT_TRUE(wait_done());
    EXPECT_TRUE(got->handed);
    EXPECT_FALSE(got->handed_again);
    ASSERT_FALSE(got->seen.empty());
    for (const handing_launcher::entry &e : got->seen)
        EXPECT_EQ(e.uid, 4242u) << e.name;
}

// The user whose launch it is puts a FIFO of his own in the place of the
// launch's and writes to it: the launch reads only the FIFO it made, so
// nothing the impostor writes counts and the launch does not wait on it.
class fifo_swapping_launcher : public QtUtils::QelLight {
public:
    explicit fifo_swapping_launcher(QByteArray bytes) : QtUtils::QelLight(std::move(bytes)) {}
    bool startProcess(const QFileInfo &info, const QString &) override
    {
        const std::string fifo = QFile::encodeName(info.absolutePath()).toStdString() + "/fifo";
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return false;
        writer = std::thread([fifo] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            const char line[] = "1 666\n";
            (void)!::write(fd, line, sizeof line - 1);
            ::close(fd);
        });
        return true;
    }
    ~fifo_swapping_launcher() override
    {
        if (writer.joinable())
            writer.join();
    }
    std::thread writer;
};

TEST_F(QelLightLaunch, OnlyTheLaunchsOwnFifoIsRead)
{
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    launch(new fifo_swapping_launcher(client_bytes()));
    ASSERT_TRUE(wait_done());
    ::sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"done 0"}));
}

} // namespace qellight_tests
