#pragma once
// The daemon as a process of an end-to-end test: started in a process group
// of its own with its standard error in a file, and ended together with that
// whole group, so its plug-ins never outlive the test, even one that is
// killed (a watchdog in the group ends it when the test process is gone).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The daemon's schedules read the local clock: the daily asset time, the
// weekly update check, and the once entries a few minutes after a login,
// which fire at once when those minutes cross midnight. A test that runs the
// daemon as it ships pins the local time of day instead: a fixed zone, which
// the daemon, its plug-ins and the stand-in server inherit, in which it is
// now `hour` o'clock. Call it before anything reads the local time.
inline void pinLocalTimeOfDay(int hour = 9)
{
    const long dayLength = 24 * 3600;
    // The zone's offset is the seconds that UTC is ahead of local time.
    long offset = static_cast<long>(std::time(nullptr) % dayLength) - hour * 3600L;
    offset = (offset % dayLength + dayLength) % dayLength;
    if (offset >= dayLength / 2)
        offset -= dayLength;
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[40];
    std::snprintf(zone, sizeof zone, "TEST%c%ld:%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60, magnitude % 60);
    setenv("TZ", zone, 1);
    tzset();
}

// In a forked child of the test (a stand-in server): the child is killed
// when the test process ends, however it ends; `testPid` is the test's pid
// taken before the fork, so a test that ended before this ran is noticed.
inline void endWithTheTest(pid_t testPid)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != testPid)
        _exit(127);
}

// The watchdog of each daemon group: its pid and the write end of the pipe
// that only the test holds.
struct DaemonWatchdog {
    pid_t pid = -1;
    int pipe = -1;
};
inline std::map<pid_t, DaemonWatchdog> &daemonWatchdogs()
{
    static std::map<pid_t, DaemonWatchdog> watchdogs;
    return watchdogs;
}

// A test that ends in any way, CTest's time-out killing it included, takes
// the daemon's group with it: a watchdog in that group waits for the end of
// a pipe whose write end only the test process holds, then kills the group.
inline void watchDaemonGroup(pid_t group)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    const pid_t watchdog = fork();
    if (watchdog == 0) {
        setpgid(0, group);
        close(ends[1]);
        char byte;
        while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        kill(-group, SIGKILL);
        _exit(0);
    }
    close(ends[0]);
    if (watchdog < 0) {
        close(ends[1]);
        return;
    }
    setpgid(watchdog, group);
    daemonWatchdogs()[group] = DaemonWatchdog{watchdog, ends[1]};
}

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
    if (pid > 0)
        watchDaemonGroup(pid);
    return pid;
}

// Kills the daemon's whole group (its watchdog with it) and reaps the daemon
// and the watchdog; nothing when pid <= 0.
inline void stopDaemonProcess(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const auto watchdog = daemonWatchdogs().find(pid);
    if (watchdog != daemonWatchdogs().end()) {
        close(watchdog->second.pipe);
        waitpid(watchdog->second.pid, nullptr, 0);
        daemonWatchdogs().erase(watchdog);
    }
    pid = -1;
}
