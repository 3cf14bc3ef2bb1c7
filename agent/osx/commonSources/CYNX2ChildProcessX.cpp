#include "CYNX2ChildProcessX.h"

#include "CZQLaunchctlX.h"
#include "CZQSystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

std::mutex sLock;
std::vector<pid_t> sChildProcesses; // recorded: stopped by terminateAll
std::vector<pid_t> sUnrecorded;     // started with no care: only reaped
bool sRefusing = false;             // the process is ending: no new plug-ins

constexpr long kStopBoundMs = 20000; // what the daemon's stop gives its children in all
constexpr long kKillWaitMs = 1000;   // kept of it for those killed after the grace period

// True when `pid` has ended (and is now reaped) or is not our child at all.
bool reapOne(pid_t pid)
{
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno == EINTR)
            continue;
        return true; // ECHILD: nothing of ours under that id any more
    }
}

void reapList(std::vector<pid_t> &list)
{
    list.erase(std::remove_if(list.begin(), list.end(), reapOne), list.end());
}

pid_t spawn(const std::string &dir, const std::string &program, const std::vector<std::string> &args)
{
    const std::string path = dir + program;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    sigset_t defaults, mask;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

long monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Reaps the children of `list` as they end, waiting for them through their
// pidfds, until none is left or `deadline` (monotonic ms) has passed; those
// reaped leave the list. Called with sLock held.
void reapUntil(std::vector<pid_t> &list, long deadline)
{
    for (;;) {
        reapList(list);
        const long left = deadline - monotonicMs();
        if (list.empty() || left <= 0)
            return;
        std::vector<pollfd> fds;
        for (pid_t pid : list) {
            const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
        if (fds.empty()) {
            // No pidfd support: fall back to a short pause between reaps.
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        } else {
            poll(fds.data(), fds.size(), static_cast<int>(std::min(left, 100L)));
            for (const pollfd &p : fds)
                close(p.fd);
        }
    }
}

} // namespace

pid_t CYNX2ChildProcessX::launchAsChildWithNoCare(const std::string &dir, const std::string &program,
                                                  const std::vector<std::string> &args)
{
    std::lock_guard<std::mutex> guard(sLock);
    reapList(sUnrecorded);
    const pid_t pid = spawn(dir, program, args);
    if (pid > 0)
        sUnrecorded.push_back(pid);
    return pid;
}

bool CYNX2ChildProcessX::launchOnItsOwn(const std::string &dir, const std::string &program, const std::string &label,
                                        std::string &why)
{
    if (CZQSystemRoot::root().empty() && access(CZQLaunchctlX::systemd().runDir.c_str(), F_OK) == 0) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            why = std::string("getrandom: ") + std::strerror(errno);
            return false;
        }
        static const char digits[] = "0123456789abcdef";
        std::string unit = label + "-";
        for (unsigned char c : random) {
            unit += digits[c >> 4];
            unit += digits[c & 15];
        }
        return CZQLaunchctlX::runOutsideTheService(unit, {dir + program}, why);
    }
    if (launchAsChildWithNoCare(dir, program) > 0)
        return true;
    why = "cannot start " + dir + program + ": " + std::strerror(errno);
    return false;
}

pid_t CYNX2ChildProcessX::launchAsChild(const std::string &dir, const std::string &program,
                                        const std::vector<std::string> &args)
{
    std::lock_guard<std::mutex> guard(sLock);
    if (sRefusing)
        return -1;
    reapList(sChildProcesses);
    const pid_t pid = spawn(dir, program, args);
    if (pid > 0)
        sChildProcesses.push_back(pid);
    return pid;
}

bool CYNX2ChildProcessX::isRunning(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::lock_guard<std::mutex> guard(sLock);
    for (std::vector<pid_t> *list : {&sChildProcesses, &sUnrecorded}) {
        auto it = std::find(list->begin(), list->end(), pid);
        if (it == list->end())
            continue;
        if (!reapOne(pid))
            return true;
        list->erase(it);
        return false;
    }
    return false;
}

void CYNX2ChildProcessX::reapExited()
{
    std::lock_guard<std::mutex> guard(sLock);
    reapList(sChildProcesses);
    reapList(sUnrecorded);
}

void CYNX2ChildProcessX::terminateAll(int graceMs, bool forGood)
{
    std::lock_guard<std::mutex> guard(sLock);
    if (forGood)
        sRefusing = true;
    // Counted from the next whole millisecond: the clock reads whole ones,
    // and a grace period must never come out short.
    const long start = monotonicMs() + 1;
    reapList(sChildProcesses);

    // A plug-in asked to end saves what it still holds (a logger's records)
    // before it goes; only those that outstay the grace period are killed.
    for (pid_t pid : sChildProcesses)
        kill(pid, SIGTERM);
    const long grace = std::clamp<long>(graceMs, 0, kStopBoundMs - kKillWaitMs);
    reapUntil(sChildProcesses, start + grace);
    for (pid_t pid : sChildProcesses)
        kill(pid, SIGKILL);
    reapUntil(sChildProcesses, start + kStopBoundMs);

    // One stuck past the bound (uninterruptible sleep) is reaped later by
    // reapExited, so its id stays ours until then.
    sUnrecorded.insert(sUnrecorded.end(), sChildProcesses.begin(), sChildProcesses.end());
    sChildProcesses.clear();
}

std::vector<pid_t> CYNX2ChildProcessX::recordedChildren()
{
    std::lock_guard<std::mutex> guard(sLock);
    return sChildProcesses;
}
