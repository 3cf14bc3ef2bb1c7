#include "CZQToolX.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

long monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int remainingMs(long deadline) { return static_cast<int>(std::max(deadline - monotonicMs(), 0L)); }

// Whether `child` ended before the deadline (it is not reaped here).
bool endsBy(pid_t child, long deadline)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        int ready = 0;
        do {
            pollfd ended{pidfd, POLLIN, 0};
            ready = poll(&ended, 1, remainingMs(deadline));
        } while (ready < 0 && errno == EINTR);
        close(pidfd);
        return ready > 0;
    }
    // No pidfds (an old kernel): look every 10 ms without reaping.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
            return true;
        if (monotonicMs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

CZQToolX::Result CZQToolX::run(const std::vector<std::string> &argv, size_t limit, int timeoutMs)
{
    Result result;
    if (argv.empty() || argv[0].empty()) {
        result.spawnError = ENOENT;
        return result;
    }
    int fds[2] = {-1, -1};
    if (limit > 0 && pipe2(fds, O_CLOEXEC) != 0) {
        result.spawnError = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (limit > 0)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    const int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (limit > 0)
        close(fds[1]);
    if (rc != 0) {
        if (limit > 0)
            close(fds[0]);
        result.spawnError = rc;
        return result;
    }

    const long deadline = monotonicMs() + std::max(timeoutMs, 0);
    bool timedOut = false;
    if (limit > 0) {
        char buffer[16384];
        while (result.output.size() < limit) {
            pollfd readable{fds[0], POLLIN, 0};
            const int ready = poll(&readable, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                timedOut = true;
                break;
            }
            const ssize_t n = read(fds[0], buffer, std::min(sizeof buffer, limit - result.output.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            result.output.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
    }
    // A tool may also close its output and then hang: its end is awaited
    // within the same time-out.
    if (!timedOut)
        timedOut = !endsBy(child, deadline);
    if (timedOut)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.output.clear();
        result.outcome = Result::TimedOut;
    } else if (WIFEXITED(status)) {
        result.outcome = Result::Exited;
        result.status = WEXITSTATUS(status);
    } else {
        result.outcome = Result::Signaled;
    }
    return result;
}
