#include "xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::testing {
namespace {

// Waits for the child's exit on its pidfd with a deadline; kills it when the
// deadline passes.
int wait_bounded(pid_t pid, int timeout_ms)
{
    const int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        close(pfd);
        if (r == 0)
            kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

xvfb::~xvfb() { stop(); }

bool xvfb::start(int width, int height, std::string *why)
{
    auto fail = [&](const std::string &text) {
        if (why)
            *why = text;
        return false;
    };
    if (access("/usr/bin/Xvfb", X_OK) != 0)
        return fail("/usr/bin/Xvfb is not installed");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return fail("pipe failed");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    m_pid = fork();
    if (m_pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return fail("fork failed");
    }
    if (m_pid == 0) {
        fcntl(fds[1], F_SETFD, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
              "-nolisten", "tcp", "-noreset", "+extension", "RANDR", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 end - std::chrono::steady_clock::now())
                                 .count());
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, size_t(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    close(fds[0]);
    const size_t nl = number.find('\n');
    if (nl == std::string::npos || nl == 0) {
        stop();
        return fail("Xvfb did not report a display");
    }
    m_display = ":" + number.substr(0, nl);
    return true;
}

void xvfb::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Killed at the deadline and reaped either way: the pid is no
        // longer ours to signal afterwards.
        wait_bounded(m_pid, 5000);
        m_pid = -1;
    }
    m_display.clear();
}

void xvfb::export_display() const { setenv("DISPLAY", m_display.c_str(), 1); }

int xvfb::run(const std::vector<std::string> &argv, int timeout_ms) const
{
    if (argv.empty() || m_display.empty())
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setenv("DISPLAY", m_display.c_str(), 1);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return wait_bounded(pid, timeout_ms);
}

} // namespace platform::testing
