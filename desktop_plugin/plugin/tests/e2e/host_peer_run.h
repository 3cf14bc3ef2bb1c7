#pragma once
// One run of Pavona.so in pavona_host with the viewer simulator as the
// peer's plug-in, for the end-to-end tests of restart and resume: the
// host listens on a socket in its folder, the peer sends its commands and
// ends, the host is then expected to end by itself. Needs PAVONA_HOST,
// PAVONA_SO, PYTHON3 and KVSC_VIEWER from the build.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pavona_test {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How many times `what` occurs in `text`.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Polls cond until it holds or ms have passed; whether it held.
inline bool eventually(const std::function<bool()> &cond, int ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child with its standard output and error in one file, optionally as
// another user (needs root) and with more environment; killed when the
// handle goes.
class proc {
public:
    proc(const std::vector<std::string> &argv, const std::string &out, int uid = -1,
         const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
                ::_exit(126);
            for (const auto &[k, v] : env)
                ::setenv(k.c_str(), v.c_str(), 1);
            if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid_t(uid)) != 0))
                ::_exit(125);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (m_pid > 0)
            m_fd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    proc(const proc &) = delete;
    proc &operator=(const proc &) = delete;
    ~proc()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            wait(10000);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The exit status (128 + signal when killed), or -1 when the child did
    // not end in time.
    int wait(int ms)
    {
        if (m_reaped)
            return m_status;
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&p, 1, ms) != 1)
            return -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    void terminate()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGTERM);
            if (wait(10000) < 0)
                ::kill(m_pid, SIGKILL);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_reaped = false;
    int m_status = -1;
};

// What one run leaves: the host's events and log, the peer's summary.
struct host_run {
    std::string events, log, summary;
};

// Where and how the host runs: its files in host_dir, as host_uid (-1:
// this process's user, else HOME is host_dir); the peer's trace and output
// in peer_dir; peer_wait seconds of the peer after its last command.
struct host_place {
    std::string host_dir, peer_dir;
    int host_uid = -1;
    int peer_wait = 2;
    int viewer_ms = 30000, host_ms = 20000;
};

inline host_run host_and_peer(const host_place &at, const std::vector<std::string> &host_options,
                              const std::vector<std::string> &peer_commands)
{
    const std::string &dir = at.host_dir;
    const std::string socket = dir + "/desktop.sock";
    std::vector<std::string> host_argv = {PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + socket,
                                          "--events=" + dir + "/host.jsonl", "--log=" + dir + "/host.log",
                                          "--side=client"};
    host_argv.insert(host_argv.end(), host_options.begin(), host_options.end());
    std::vector<std::string> peer_argv = {PYTHON3, KVSC_VIEWER, "--plugin-peer", socket, "--peer-request", "none",
                                          "--peer-wait", std::to_string(at.peer_wait), "--trace",
                                          at.peer_dir + "/viewer.jsonl"};
    for (const std::string &c : peer_commands) {
        peer_argv.push_back("--peer-cmd");
        peer_argv.push_back(c);
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (at.host_uid >= 0)
        env.emplace_back("HOME", dir);
    {
        proc host(host_argv, dir + "/host.out", at.host_uid, env);
        EXPECT_TRUE(eventually([&] { return read_file(dir + "/host.jsonl").find("\"listening\"") != std::string::npos; }))
            << read_file(dir + "/host.out");
        proc viewer(peer_argv, at.peer_dir + "/viewer.out");
        EXPECT_EQ(viewer.wait(at.viewer_ms), 0) << read_file(at.peer_dir + "/viewer.out");
        EXPECT_EQ(host.wait(at.host_ms), 0) << read_file(dir + "/host.out");
    }
    return {read_file(dir + "/host.jsonl"), read_file(dir + "/host.log"), read_file(at.peer_dir + "/viewer.out")};
}

} // namespace pavona_test
