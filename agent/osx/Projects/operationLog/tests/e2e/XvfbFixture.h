#pragma once
// A private X server for one test process (Xvfb on the first free display
// it finds itself, no TCP, only clients with its cookie), and the scripted
// client tools/xfixture on it. Both are killed and reaped by their
// destructors, the cookie's files removed; every wait is bounded.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace oplog_test {

// One line from `fd` within `ms`; false at the deadline or end of input.
inline bool readLine(int fd, std::string &line, int ms)
{
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

inline void stopChild(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// An X authority file's one entry for the cookie: family local with this
// host's name (what a client on the local socket looks up) and no display
// number, which holds for any display: the file is written before the
// server says which display it took.
inline std::string authorityEntry(const std::string &cookie)
{
    std::string out;
    auto field = [&](const std::string &bytes) {
        out.push_back(char((bytes.size() >> 8) & 0xff));
        out.push_back(char(bytes.size() & 0xff));
        out += bytes;
    };
    utsname host{};
    uname(&host);
    out += std::string("\x01\x00", 2); // FamilyLocal (256), big-endian
    field(host.nodename);
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
    return out;
}

// A fresh private folder (0700) under $TMPDIR or /tmp owned by `uid`, with
// the authority file (0600) in it; "" when it cannot be made.
inline std::string writeAuthority(const std::string &entry, uid_t uid, gid_t gid, std::vector<std::string> &folders)
{
    const char *tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/xvfb-auth-XXXXXX";
    if (!mkdtemp(folder.data()))
        return "";
    folders.push_back(folder);
    const std::string file = folder + "/Xauthority";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    if (fd >= 0)
        close(fd);
    if (!written || (uid != geteuid() && (chown(file.c_str(), uid, gid) != 0 || chown(folder.c_str(), uid, gid) != 0)))
        return "";
    return file;
}

class XvfbServer
{
public:
    // Starts the server and sets DISPLAY and XAUTHORITY for this process;
    // ok() tells.
    XvfbServer()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        char cookie[16];
        if (getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie))
            return;
        mEntry = authorityEntry(std::string(cookie, sizeof cookie));
        mAuthority = writeAuthority(mEntry, geteuid(), getegid(), mFolders);
        if (mAuthority.empty())
            return;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid == 0) {
            // The server ends with the test, however the test ends.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
                _exit(127);
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", mAuthority.c_str(), "-screen", "0",
                  "1024x768x24", "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        if (mPid > 0 && readLine(fds[0], number, 10000) && !number.empty()) {
            mDisplay = ":" + number;
            setenv("DISPLAY", mDisplay.c_str(), 1);
            setenv("XAUTHORITY", mAuthority.c_str(), 1);
        }
        close(fds[0]);
    }
    ~XvfbServer()
    {
        stopChild(mPid);
        unsetenv("DISPLAY");
        unsetenv("XAUTHORITY");
        for (const std::string &folder : mFolders) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
    // The cookie for a client that runs as `uid`: this process's own file,
    // or a copy owned by that user in a folder of its own ("" when it cannot
    // be made). Never readable by anybody else.
    std::string authorityFor(uid_t uid, gid_t gid)
    {
        if (uid == geteuid() || mEntry.empty())
            return mAuthority;
        return writeAuthority(mEntry, uid, gid, mFolders);
    }
    const std::string &authority() const { return mAuthority; }
    // Ends the server under its clients, as a session that goes away does;
    // DISPLAY stays set.
    void stop() { stopChild(mPid); }
    bool ok() const { return !mDisplay.empty(); }
    const std::string &display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
    std::string mEntry;
    std::string mAuthority;
    std::vector<std::string> mFolders;
};

// tools/xfixture on $DISPLAY; send() waits for its answer.
class XFixture
{
public:
    XFixture()
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[1]);
            close(out[0]);
            execl(XFIXTURE, "xfixture", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = out[0];
    }
    ~XFixture()
    {
        if (mIn >= 0) {
            (void)!write(mIn, "quit\n", 5);
            close(mIn);
        }
        stopChild(mPid);
        if (mOut >= 0)
            close(mOut);
    }
    // The answer ("ok", "error ...") or "timeout".
    std::string send(const std::string &line)
    {
        const std::string text = line + "\n";
        if (write(mIn, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "write failed";
        std::string answer;
        return readLine(mOut, answer, 10000) ? answer : "timeout";
    }

private:
    pid_t mPid = -1;
    int mIn = -1;
    int mOut = -1;
};

} // namespace oplog_test
