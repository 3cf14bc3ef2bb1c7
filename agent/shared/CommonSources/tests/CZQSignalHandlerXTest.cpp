// Signal routing is process-wide, so every case runs in a child process of
// its own and reports through a pipe.
#include "CZQRunner.h"
#include "CZQSignalHandlerX.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every wait of a child blocks in poll(): ThreadSanitizer runs the handler of
// a signal that lands on a thread blocked there at once, while one blocked in
// read() only sees it when the read returns, which here may be never.
void waitInPoll(int fd)
{
    pollfd p{fd, POLLIN, 0};
    while (poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, -1) < 0 && errno == EINTR) {
    }
}

class Note : public CZQRunner
{
public:
    Note(int fd, char tag, int holdFd = -1) : mFd(fd), mTag(tag), mHoldFd(holdFd) {}
    int run(void *) override
    {
        ssize_t ignored = write(mFd, &mTag, 1);
        (void)ignored;
        if (mHoldFd >= 0) { // blocks until the test lets it go (or the process ends)
            waitInPoll(mHoldFd);
            char c;
            ignored = read(mHoldFd, &c, 1);
        }
        return 0;
    }

private:
    int mFd;
    char mTag;
    int mHoldFd;
};

// Reads what the child reported, until `count` bytes or 30 s (the bound for
// a child under a sanitizer's runtime on a loaded machine).
std::string readReport(int fd, size_t count)
{
    std::string got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break;
        char c;
        if (read(fd, &c, 1) != 1)
            break;
        got += c;
    }
    return got;
}

struct Child
{
    pid_t pid = -1;
    int report = -1;
    int control = -1; // the child's hold pipe, write end

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept : pid(other.pid), report(other.report), control(other.control)
    {
        other.pid = other.report = other.control = -1;
    }

    // The child's wait status once it has ended; -1 when it has not ended
    // within 60 s (it is then killed). The end is waited for on a process
    // descriptor: a signal's default action in a child under a sanitizer's
    // runtime can take seconds on a loaded machine.
    int status()
    {
        int st = 0;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        bool ended = false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int ready;
            while ((ready = poll(&p, 1, 60000)) < 0 && errno == EINTR) {
            }
            ended = ready == 1;
            close(pidfd);
        }
        if (!ended)
            kill(pid, SIGKILL);
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return ended ? st : -1;
    }

    // A test that stopped early leaves no child behind (it would hold the
    // test's output open).
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (report >= 0)
            close(report);
        if (control >= 0)
            close(control);
    }
};

template <typename Setup>
Child spawnChild(Setup setup)
{
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0)
        std::abort();
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        close(report[0]);
        close(hold[1]);
        setup(report[1], hold[0]);
        // Ready only after this thread's first blocking call: ThreadSanitizer
        // sets up a thread's signal state there and loses a signal that
        // arrives while it does so. The first signal a test sends lands on this
        // thread; later ones follow a runner's report, so the dispatcher has
        // made its first call by then.
        poll(nullptr, 0, 0);
        const char ready = 'R';
        ssize_t ignored = write(report[1], &ready, 1);
        (void)ignored;
        for (;;)
            waitInPoll(-1);
    }
    close(report[1]);
    close(hold[0]);
    child.report = report[0];
    child.control = hold[1];
    return child;
}

} // namespace

TEST(CZQSignalHandlerX, TerminateRunsRunnersInOrderThenTakesTheDefaultAction)
{
    Child child = spawnChild([](int out, int) {
        CZQSignalHandlerX::installSignalHandler(SIGTERM, new Note(out, '1'));
        CZQSignalHandlerX::installSignalHandler(SIGTERM, new Note(out, '2'));
    });
    ASSERT_EQ(readReport(child.report, 1), "R");
    kill(child.pid, SIGTERM);
    EXPECT_EQ(readReport(child.report, 2), "12");
    const int status = child.status();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(CZQSignalHandlerX, SecondTerminateDuringTheRunnersEndsTheProcessAtOnce)
{
    Child child = spawnChild([](int out, int hold) {
        CZQSignalHandlerX::installSignalHandler(SIGTERM, new Note(out, 'T', hold));
    });
    ASSERT_EQ(readReport(child.report, 1), "R");
    kill(child.pid, SIGTERM);
    ASSERT_EQ(readReport(child.report, 1), "T"); // the runner now holds
    kill(child.pid, SIGTERM);
    const int status = child.status();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(CZQSignalHandlerX, OtherSignalsRunTheirRunnersEveryTimeAndAreNotPassedOn)
{
    Child child = spawnChild([](int out, int) {
        CZQSignalHandlerX::installSignalHandler(SIGUSR2, new Note(out, 'u'));
        CZQSignalHandlerX::ignoreThisSignal(SIGPIPE);
    });
    ASSERT_EQ(readReport(child.report, 1), "R");
    for (int i = 0; i < 3; ++i) {
        kill(child.pid, SIGUSR2);
        EXPECT_EQ(readReport(child.report, 1), "u") << i;
    }
    kill(child.pid, SIGPIPE);
    kill(child.pid, SIGUSR2);
    EXPECT_EQ(readReport(child.report, 1), "u") << "SIGPIPE was ignored";
    EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "still running";
    kill(child.pid, SIGKILL);
    child.status();
}
