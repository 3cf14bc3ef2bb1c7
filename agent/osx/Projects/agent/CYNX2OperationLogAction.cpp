#include "CYNX2OperationLogAction.h"

#include "CYNX2AgentLog.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2Settings.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {
std::atomic<pid_t> sLoggerPid{-1};

constexpr int kLeftLoggerGraceMs = 5000; // time to save what it holds, as at a daemon's SIGTERM

int openPid(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool signalPid(int pidfd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// A daemon that was killed outright (SIGKILL, a crash) leaves its logger
// running with nobody to stop it, and this daemon is about to start its
// own: such a logger, of this very program, run by this user, is asked to
// end (it saves what it holds on SIGTERM) and killed when it does not.
void endLoggersLeftBehind()
{
    const std::string program = CYNX2Settings::getPluginDir() + CYNX2OperationLogAction::PROGRAM;
    struct stat ours;
    if (::stat(program.c_str(), &ours) != 0)
        return;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    while (struct dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        // The pidfd first, so that the checks and the signal are about one
        // process even if the id is reused meanwhile.
        const int pidfd = openPid(static_cast<pid_t>(pid));
        if (pidfd < 0)
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        struct stat exe, owner;
        if (::stat((dir + "/exe").c_str(), &exe) == 0 && exe.st_dev == ours.st_dev && exe.st_ino == ours.st_ino &&
            ::stat(dir.c_str(), &owner) == 0 && owner.st_uid == ::geteuid() && ::getppid() != pid &&
            signalPid(pidfd, SIGTERM)) {
            struct pollfd ended{pidfd, POLLIN, 0};
            const bool gone = ::poll(&ended, 1, kLeftLoggerGraceMs) == 1;
            if (!gone)
                signalPid(pidfd, SIGKILL);
            CYNX2AgentLog::information("[Agent] Ended the VelmoMacOperationLogR64 (pid " + std::to_string(pid) +
                                       ") an earlier daemon left running" + (gone ? "." : ", killed."));
        }
        ::close(pidfd);
    }
    ::closedir(proc);
}
} // namespace

CYNX2OperationLogAction *CYNX2OperationLogAction::getCYNX2OperationLogAction()
{
    static CYNX2OperationLogAction *action = new CYNX2OperationLogAction;
    return action;
}

void CYNX2OperationLogAction::start()
{
    endLoggersLeftBehind();
    launchLogger();
}

void CYNX2OperationLogAction::end()
{
}

pid_t CYNX2OperationLogAction::launchLogger()
{
    const pid_t pid = CYNX2ChildProcessX::launchAsChild(CYNX2Settings::getPluginDir(), PROGRAM);
    sLoggerPid = pid;
    if (pid > 0)
        CYNX2AgentLog::information("[OperationLogR] x86_64 Launched.");
    else
        CYNX2AgentLog::error("[OperationLogR] x86_64 Can NOT launched.");
    return pid;
}

pid_t CYNX2OperationLogAction::loggerPid()
{
    return sLoggerPid;
}
