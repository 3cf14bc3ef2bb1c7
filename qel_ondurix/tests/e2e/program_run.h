#pragma once
// The built program started in an installation tree (install_tree.h) with
// its system root, temporary folder and home there, as root or as `uid`;
// killed and reaped when the object goes. `root` names another system root
// (a session's, with its own tmp/ and home/) in place of the tree's. With a
// private X server it shows its windows there, holding the server's cookie
// as its user's own file (a login's authority); without one, offscreen.
#include "../install_tree.h"

#include <platform/display/testing/xvfb.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ondurix_test {

#ifdef QEL_ONDURIX_PROGRAM
// The programs of this build an installation tree of the real program holds.
inline const install_paths k_built = {QEL_STARTER, ARGV_RECORDER, FAKE_SUDO, FAKE_OPEN};
#endif

// A whole file, empty when it cannot be read.
inline std::string read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `part` stands in `text`, not counting overlaps.
inline size_t count_in(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class program_run {
public:
    program_run(const install_tree &tree, const std::vector<std::string> &words, const platform::testing::xvfb *x,
                uid_t uid = 0, const std::string &root = "")
    {
        const std::string system = root.empty() ? tree.root : root;
        std::vector<std::string> env = {"QEL_SYSTEM_ROOT=" + system, "TMPDIR=" + system + "/tmp",
                                        "HOME=" + system + (root.empty() ? "/home/user" : "/home"),
                                        "PATH=/usr/bin:/bin"};
        if (x) {
            std::string why;
            const std::vector<std::string> x_vars = x->client_variables(uid != 0 ? uid : ::geteuid(), &why);
            if (x_vars.empty())
                ADD_FAILURE() << "no X authority for uid " << uid << ": " << why;
            env.insert(env.end(), x_vars.begin(), x_vars.end());
            env.push_back("QT_QPA_PLATFORM=xcb");
        } else {
            env.push_back("QT_QPA_PLATFORM=offscreen");
        }
        // argv[0] as a user types it: no folder.
        std::vector<std::string> args = {"QelOndurix"};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            ::execve(tree.program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        m_pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~program_run()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }
    int pid() const { return m_pid; }
    // The exit status; -1 when it did not end in time (then it is killed),
    // -2 for a signal.
    int wait(int timeout_ms = 20000)
    {
        pollfd p{m_pidfd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1)
            return -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_status = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    int raw_status() const { return m_status; }

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_reaped = false;
    int m_status = 0;
};

} // namespace ondurix_test
