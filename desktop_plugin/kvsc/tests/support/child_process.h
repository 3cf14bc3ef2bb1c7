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
    // with_input: the child's standard input is a pipe that input() writes
    // and close_input() ends.
    child(const std::vector<std::string> &argv, const std::string &out_path, bool with_input = false)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int in[2] = {-1, -1};
        if (with_input && pipe2(in, O_CLOEXEC) != 0)
            in[0] = in[1] = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in[0] >= 0)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0)
            close(in[0]);
        m_in = in[1];
        if (m_pid > 0)
            m_fd = int(syscall(SYS_pidfd_open, m_pid, 0));
    }
    // One line to the child's standard input; false when it cannot take it.
    bool input(const std::string &line)
    {
        const std::string l = line + "\n";
        size_t done = 0;
        while (m_in >= 0 && done < l.size()) {
            const ssize_t w = ::write(m_in, l.data() + done, l.size() - done);
            if (w <= 0)
                return false;
            done += size_t(w);
        }
        return m_in >= 0;
    }
    void close_input()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    ~child()
    {
        close_input();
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
    int m_in = -1;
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
