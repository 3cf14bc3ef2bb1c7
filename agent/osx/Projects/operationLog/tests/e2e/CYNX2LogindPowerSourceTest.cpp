// The logind backend of the power source against fake_logind on a private
// dbus-daemon.
#include "../OplogTestSupport.h"
#include "CYNX2PowerEventSource.h"
#include "YNX2SystemLogX.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using namespace oplog_test;

namespace {

// A child with a pipe to its standard input and one from its standard output.
class Child
{
public:
    explicit Child(std::vector<std::string> argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        if (posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~Child()
    {
        if (mIn >= 0)
            close(mIn);
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0)
            close(mOut);
    }
    void send(const std::string &line)
    {
        const std::string text = line + "\n";
        ssize_t ignored = write(mIn, text.data(), text.size());
        (void)ignored;
    }
    // The next output line within `timeout`; empty when none came.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (mBuffer.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd wait{mOut, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return std::string();
            char chunk[256];
            const ssize_t n = read(mOut, chunk, sizeof chunk);
            if (n <= 0)
                return std::string();
            mBuffer.append(chunk, static_cast<size_t>(n));
        }
        const size_t at = mBuffer.find('\n');
        std::string line = mBuffer.substr(0, at);
        mBuffer.erase(0, at + 1);
        return line;
    }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mIn = -1, mOut = -1;
    std::string mBuffer;
};

class Reports
{
public:
    void add(uint32_t kind)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mKinds.push_back(kind);
        mChanged.notify_all();
    }
    bool waitFor(uint32_t kind, size_t from, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] {
            return std::find(mKinds.begin() + static_cast<long>(std::min(from, mKinds.size())), mKinds.end(), kind) !=
                   mKinds.end();
        });
    }
    std::vector<uint32_t> kinds()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mKinds;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<uint32_t> mKinds;
};

} // namespace

TEST(LogindPowerSource, ReportsSleepWakeAndPowerOffFromLogindsOwnerOnly)
{
    if (access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "no dbus-daemon";
    TempSystemRoot root;
    const std::string socket = root.path("/bus");
    root.write("/bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" + socket + "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    // The source starts before there is a bus: it keeps trying.
    Reports reports;
    auto source = CYNX2PowerEventSource::newLogindSource();
    ASSERT_TRUE(source->start([&](uint32_t kind) { reports.add(kind); }));
    Child bus({"/usr/bin/dbus-daemon", "--config-file=" + root.path("/bus.conf"), "--nofork", "--print-address=1"});
    ASSERT_NE(bus.readLine(), "");

    Child logind({FAKE_LOGIND});
    ASSERT_EQ(logind.readLine(), "ready");
    // The source subscribes on its own thread: announce a wake until it
    // listens (the announcements before that reach nobody).
    bool listening = false;
    for (int i = 0; i < 50 && !listening; ++i) {
        logind.send("wake");
        ASSERT_EQ(logind.readLine(), "sent wake");
        listening = reports.waitFor(YNX2SystemLogX::KIND_WAKE, 0, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(listening);
    const size_t settled = reports.kinds().size();

    {
        Child impostor({FAKE_LOGIND, "--impostor"});
        ASSERT_EQ(impostor.readLine(), "ready");
        impostor.send("sleep");
        ASSERT_EQ(impostor.readLine(), "sent sleep");
    }
    logind.send("shutdown");
    logind.send("sleep");
    EXPECT_TRUE(reports.waitFor(YNX2SystemLogX::KIND_SLEEP, settled, std::chrono::seconds(5)));
    const auto kinds = reports.kinds();
    std::vector<uint32_t> after(kinds.begin() + static_cast<long>(settled), kinds.end());
    // Late wakes of the first phase may still come; the impostor's sleep
    // never does.
    after.erase(std::remove(after.begin(), after.end(), YNX2SystemLogX::KIND_WAKE), after.end());
    EXPECT_EQ(after, (std::vector<uint32_t>{YNX2SystemLogX::KIND_POWER_OFF, YNX2SystemLogX::KIND_SLEEP}));
    source->stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
