#pragma once
// The daemon as a process of an end-to-end test: started in a process group
// of its own with its standard error in a file, and ended together with that
// whole group, so its plug-ins never outlive the test.
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

inline pid_t startDaemonProcess(const std::string &stderrPath)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        umask(022);
        execl(DAEMON_PROGRAM, "VelmoMacAgent64", static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid); // also here, so the group exists before we signal it
    return pid;
}

// Kills the daemon's whole group and reaps the daemon; nothing when pid <= 0.
inline void stopDaemonProcess(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}
