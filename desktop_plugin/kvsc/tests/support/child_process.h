#pragma once
// Child processes and their output files for the encoder's end-to-end tests.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kvsc_test {

// A child process that is killed when the handle goes.
class child {
public:
    child(const std::vector<std::string> &argv, const std::string &out_path)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (m_pid > 0)
            m_fd = int(syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~child()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            wait(10000);
        }
        if (m_fd >= 0)
            close(m_fd);
    }
    // The exit status, or -1 when the child did not end in time.
    int wait(int64_t ms)
    {
        if (m_reaped)
            return m_status;
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&p, 1, int(ms)) != 1)
            return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_reaped = false;
    int m_status = -1;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace kvsc_test
