#include <QtUtils/qtutils_ipc.h>

#include "qt_environment.h"
#include "test_objects.h"

#include <mirn-rpt/core/packet.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ipc_tests {

using qtutils_test::recorder;
using qtutils_test::wait_until;

QStringList g_messages;
void keep_message(QtMsgType, const QMessageLogContext &, const QString &text) { g_messages.append(text); }

// Each test gets its own home, system root and application name, so no two
// share a socket.
class InstanceIpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(home.path().empty());
        ASSERT_FALSE(root.path().empty());
        ASSERT_EQ(::mkdir((root.path() + "/tmp").c_str(), 0700), 0);
        saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        saved_root = std::getenv("QEL_SYSTEM_ROOT") ? std::getenv("QEL_SYSTEM_ROOT") : "";
        setenv("HOME", home.path().c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", root.path().c_str(), 1);
        saved_name = QCoreApplication::applicationName();
        app = "Qel" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        QCoreApplication::setApplicationName(QString::fromStdString(app));
    }
    void TearDown() override
    {
        QCoreApplication::setApplicationName(saved_name);
        setenv("HOME", saved_home.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // A server of this process; the test owns it.
    std::unique_ptr<QtUtils::InstanceIPC> serve(bool restrict_mode, bool in_home)
    {
        return std::unique_ptr<QtUtils::InstanceIPC>(QtUtils::InstanceIPC::create(restrict_mode, in_home));
    }

    qtutils_test::temp_dir home;
    qtutils_test::temp_dir root;
    std::string saved_home, saved_root, app;
    QString saved_name;
};

TEST_F(InstanceIpc, MessageIsTheElementsLastToFirstThenTheCount)
{
    // The packet a command travels in, byte for byte.
    std::string packet;
    mirn_packet<std::vector<std::string>>::push(packet, {"ab", "c"});
    // Each number is its value bytes, then how many there are.
    EXPECT_EQ(packet, std::string("c\x01\x01" "ab\x02\x01" "\x02\x01", 9));
    std::string empty;
    mirn_packet<std::vector<std::string>>::push(empty, {});
    EXPECT_EQ(empty, std::string("\x00", 1));
}

TEST_F(InstanceIpc, CommandsArriveInOrderAsASignalOnTheGuiThread)
{
    auto server = serve(true, true);
    ASSERT_TRUE(server->running());
    recorder r;
    QObject::connect(server.get(), QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived), &r,
                     &recorder::command);
    const QList<QStringList> sent = {
        {},
        {QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e"), "two words", "", QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC"), ""},
        {"-token", "123 456"},
    };
    for (const QStringList &words : sent)
        ASSERT_TRUE(QtUtils::InstanceIPC::sendCommand(words, true));
    ASSERT_TRUE(wait_until([&] { return r.commands.size() == 3; }, 5000));
    for (int i = 0; i < sent.size(); ++i)
        EXPECT_EQ(r.commands[static_cast<size_t>(i)], sent[i]) << i;
}

TEST_F(InstanceIpc, UnreadableRequestsWarnAndEmitNothing)
{
    auto server = serve(false, false);
    QSignalSpy spy(server.get(), QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived));
    std::string three;
    mirn_packet<std::vector<std::string>>::push(three, {"a"});
    three.back() = '\x03'; // a count above the strings present
    const std::string rows[] = {three, std::string(), std::string("\x05", 1)};
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_message);
    for (const std::string &request : rows)
        EXPECT_EQ(server->commandReceived(request), std::string());
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_messages, (QStringList{"IPC command error", "IPC command error", "IPC command error"}));
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);
    std::string good;
    mirn_packet<std::vector<std::string>>::push(good, {"x"});
    EXPECT_EQ(server->commandReceived(good), std::string());
    ASSERT_TRUE(wait_until([&] { return spy.count() == 1; }, 2000));
    EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{"x"});
}

TEST_F(InstanceIpc, SocketPlaceFollowsTheHomeFlagAndIsOwnerOnly)
{
    const std::string file = "." + app + ".InstanceIPC.ipc";
    EXPECT_EQ(QtUtils::InstanceIPC::session_ipc_name(), "." + app + ".InstanceIPC");
    struct row {
        bool restrict_mode;
        bool in_home;
        std::string path;
    };
    const row rows[] = {
        {true, true, home.path() + "/" + file},
        {false, false, root.path() + "/tmp/" + file},
        {true, false, root.path() + "/tmp/" + file},
        {false, true, home.path() + "/" + file},
    };
    for (const row &r : rows) {
        auto server = serve(r.restrict_mode, r.in_home);
        ASSERT_TRUE(server->running());
        EXPECT_EQ(server->socket_path(), r.path);
        EXPECT_EQ(mode_of(r.path), 0600u);
        struct stat st;
        ASSERT_EQ(::lstat(r.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_TRUE(QtUtils::InstanceIPC::sendCommand({"hi"}, r.in_home));
        EXPECT_FALSE(QtUtils::InstanceIPC::sendCommand({"hi"}, !r.in_home));
    }
}

TEST_F(InstanceIpc, NameOutsideTheEndpointRuleStillMakesAChannel)
{
    // The product's own name has a blank; a translated one any letter.
    QCoreApplication::setApplicationName(QString::fromStdString(app) + QString::fromUtf8(" Ond\xc3\xbcrix"));
    EXPECT_EQ(QtUtils::InstanceIPC::session_ipc_name(), "." + app + "_Ond__rix.InstanceIPC");
    auto server = serve(true, true);
    ASSERT_TRUE(server->running());
    EXPECT_TRUE(QtUtils::InstanceIPC::sendCommand({"hi"}, true));
}

TEST_F(InstanceIpc, NoServerMeansNotSentAndAFailedServerDeletesItself)
{
    EXPECT_FALSE(QtUtils::InstanceIPC::sendCommand({"hi"}, true));
    // A home that is no directory: the socket cannot be made.
    setenv("HOME", (home.path() + "/missing/deeper").c_str(), 1);
    QPointer<QtUtils::InstanceIPC> failed = QtUtils::InstanceIPC::create(true, true);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->running());
    ASSERT_TRUE(wait_until([&] { return failed.isNull(); }, 2000));
}

TEST_F(InstanceIpc, TheSingletonKeepsItsFirstFlags)
{
    QtUtils::InstanceIPC *first = QtUtils::instanceIPC(true, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->socket_path(), home.path() + "/." + app + ".InstanceIPC.ipc");
    EXPECT_EQ(QtUtils::instanceIPC(false, false), first);
    EXPECT_EQ(first->socket_path(), home.path() + "/." + app + ".InstanceIPC.ipc");
    delete first; // the application is not quitting in a test
    EXPECT_EQ(QtUtils::instanceIPC(true, true), nullptr);
}

// This program in one of its helper modes; ended and reaped with the
// object.
class helper {
public:
    explicit helper(const std::vector<std::string> &args)
    {
        QStringList list;
        for (const std::string &a : args)
            list.append(QString::fromStdString(a));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QString::fromStdString(qtutils_test::self_path()), list);
    }
    ~helper()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Its exit code, or -1 when it did not end within 20 s.
    int wait()
    {
        if (!m_process.waitForFinished(20000) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        out += m_process.readAll().toStdString();
        return m_process.exitCode();
    }
    // Reads its output until it holds `text` (at most 20 s).
    bool read_until(const std::string &text)
    {
        QElapsedTimer clock;
        clock.start();
        while (out.find(text) == std::string::npos && clock.elapsed() < 20000) {
            m_process.waitForReadyRead(100);
            out += m_process.readAll().toStdString();
            if (m_process.state() == QProcess::NotRunning && !m_process.bytesAvailable())
                break;
        }
        return out.find(text) != std::string::npos;
    }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
        out += m_process.readAll().toStdString();
    }
    std::string out;

private:
    QProcess m_process;
};

TEST_F(InstanceIpc, SecondProcessHandsItsWordsToTheFirst)
{
    auto server = serve(true, true);
    recorder r;
    QObject::connect(server.get(), QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived), &r,
                     &recorder::command);
    helper second({"ipc-send", app, home.path(), "-show", "token 42", ""});
    EXPECT_EQ(second.wait(), 0) << second.out;
    ASSERT_TRUE(wait_until([&] { return r.commands.size() == 1; }, 5000));
    EXPECT_EQ(r.commands[0], (QStringList{"-show", "token 42", ""}));
}

TEST_F(InstanceIpc, ForeignUsersAreRefusedBothWays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    const uid_t other = 12345;
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);

    // Our server, with a socket file anyone could open: the peer check
    // alone keeps the other user's command out.
    {
        auto server = serve(true, true);
        ASSERT_EQ(::chmod(server->socket_path().c_str(), 0666), 0);
        QSignalSpy spy(server.get(), QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived));
        helper sender({"ipc-send-as", app, home.path(), std::to_string(other), "stolen"});
        ASSERT_GE(sender.wait(), 0) << sender.out;
        // The connection is closed unanswered; whether the write got out
        // before that is the kernel's affair, the command is not.
        ASSERT_TRUE(QtUtils::InstanceIPC::sendCommand({"own"}, true));
        ASSERT_TRUE(wait_until([&] { return spy.count() >= 1; }, 5000));
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{"own"});
    }

    // The other user's server: our command never goes to it.
    helper foreign({"ipc-serve", app, home.path(), std::to_string(other)});
    ASSERT_TRUE(foreign.read_until("serving")) << foreign.out;
    EXPECT_FALSE(QtUtils::InstanceIPC::sendCommand({"secret"}, true));
    foreign.kill();
    EXPECT_EQ(foreign.out.find("got"), std::string::npos) << foreign.out;
}

} // namespace ipc_tests
