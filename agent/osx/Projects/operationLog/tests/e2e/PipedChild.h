#pragma once
// Child programs of the end-to-end tests: a child whose standard input and
// output are pipes to the test, and a private system bus (a dbus-daemon on a
// socket inside the test's root) that DBUS_SYSTEM_BUS_ADDRESS names while it
// lives, so fake_logind and the program under test meet on it.
#include "TempSystemRoot.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace oplog_test {

// A child with a pipe to its standard input and one from its standard output.
class Child
{
public:
    // `extraEnvironment` ("NAME=value") is added to this process's.
    explicit Child(std::vector<std::string> argv, std::vector<std::string> extraEnvironment = {})
    {
        std::vector<char *> env;
        for (std::string &entry : extraEnvironment)
            env.push_back(entry.data());
        for (char **entry = environ; *entry; ++entry)
            env.push_back(*entry);
        env.push_back(nullptr);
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
        if (posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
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

// Ends (SIGTERM, reaped) when destroyed, and unsets the bus address again.
class PrivateSystemBus
{
public:
    static constexpr const char *kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

    explicit PrivateSystemBus(const TempSystemRoot &root) : mRoot(root)
    {
        const std::string socket = root.path("/bus");
        root.write("/bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>system</type><listen>unix:path=" + socket + "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                   "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        mAddress = "unix:path=" + socket;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", mAddress.c_str(), 1);
    }
    ~PrivateSystemBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    // True once the daemon printed its address, i.e. listens. The bus admits
    // only users of the password database: `users` ("name:uid") are made
    // known to it alone through nss_wrapper.
    bool start(const std::vector<std::pair<std::string, uid_t>> &users = {})
    {
        std::vector<std::string> env;
        if (!users.empty()) {
            std::string passwd = "root:x:0:0:root:/root:/bin/sh\n", group = "root:x:0:\n";
            for (const auto &[name, uid] : users) {
                passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/:/bin/sh\n";
                group += name + ":x:" + std::to_string(uid) + ":\n";
            }
            env = {"LD_PRELOAD=" + std::string(kNssWrapper), "NSS_WRAPPER_PASSWD=" + mRoot.write("/bus.passwd", passwd),
                   "NSS_WRAPPER_GROUP=" + mRoot.write("/bus.group", group)};
        }
        mDaemon = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + mRoot.path("/bus.conf"), "--nofork",
                                     "--print-address=1"},
            env);
        return !mDaemon->readLine().empty();
    }
    const std::string &address() const { return mAddress; }

private:
    const TempSystemRoot &mRoot;
    std::string mAddress;
    std::unique_ptr<Child> mDaemon;
};

} // namespace oplog_test
