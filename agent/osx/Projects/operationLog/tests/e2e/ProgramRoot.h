#pragma once
// The per-user program as launchd starts it: its own process, an ordinary
// user (uid 4242 when the tests run as root), everything under a system root.
#include "../OplogTestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace oplog_test {

constexpr uid_t kAliceUid = 4242;

class ProgramRoot : public OplogRoot
{
public:
    ProgramRoot()
    {
        uid = geteuid() == 0 ? kAliceUid : geteuid();
        write("/etc/passwd", "alice:x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + home() +
                                 ":/bin/zsh\n");
        std::filesystem::remove_all(agentDir());
        mkdir("/tmp");
        mkdir("/proc/self");
        write("/proc/self/mountinfo", "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        chmod(root().c_str(), 0755);
        chmod(path("/tmp").c_str(), 01777);
        // (Shared with the benchmarks, which have no assertions: a failure is
        // said and shows in what follows.)
        if (chown(home().c_str(), uid, uid) != 0 || chown(path("/dev/console").c_str(), uid, uid) != 0) // alice is at the console
            std::perror("chown");
        chmod(home().c_str(), 0755);
        // The build tree may lie in a folder alice cannot enter (a private
        // checkout): she runs a copy inside the root, as launchd would run
        // the installed program.
        mkdir("/bin");
        program = path("/bin/VelmoMacOperationLogU64");
        std::filesystem::copy_file(OPLOG_U_PROGRAM, program);
        chmod(program.c_str(), 0755);
    }
    ~ProgramRoot() { stop(); }

    // Starts the program as alice with `args`; its standard output goes to
    // <root>/stdout.
    void start(std::vector<std::string> args = {})
    {
        const std::string out = path("/stdout");
        const std::string bus = "unix:path=" + path("/no-bus");
        pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
            unsetenv("DISPLAY");
            unsetenv("XAUTHORITY");
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            if (geteuid() == 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(126);
            std::vector<char *> argv{program.data()};
            for (std::string &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    // The exit status, or -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string agentLog() const { return read(agentDir() + "/agent.log"); }
    // Waits (bounded) until `done` holds; the program is another process, so
    // its files are the only events there are.
    static bool eventually(const std::function<bool()> &done)
    {
        for (int i = 0; i < 500; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    uid_t uid = 0;
    pid_t pid = -1;
    // Set in the program's environment (DISPLAY, XAUTHORITY, CUPS_SERVER, ...).
    std::map<std::string, std::string> env;
    std::string program;
};

} // namespace oplog_test
