#pragma once
// What the monitor's tests share: a child program run with its own
// environment, user and output pipe (killed and reaped when the object
// goes), and file helpers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace monitor_test {

class child_run {
public:
    // env: the whole environment; uid 0 keeps root; stderr_too puts
    // standard error on the same pipe as standard output.
    child_run(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
              uid_t uid = 0, const std::string &cwd = "", bool stderr_too = false)
    {
        std::vector<std::string> words = args;
        words.insert(words.begin(), program);
        std::vector<char *> argv, envp;
        for (auto &a : words)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        for (auto &v : e)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        int out[2] = {-1, -1}, in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (stderr_too)
                ::dup2(out[1], 2);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
                ::_exit(125);
            if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        m_out = out[0];
        m_in = in[1];
        m_pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~child_run()
    {
        close_input();
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_pidfd, m_out})
            if (fd >= 0)
                ::close(fd);
    }
    child_run(const child_run &) = delete;
    child_run &operator=(const child_run &) = delete;

    int pid() const { return m_pid; }
    // SIGTERM, then SIGKILL when it has not ended in time; for programs
    // that end their own children on SIGTERM.
    void terminate(int timeout_ms)
    {
        if (m_pid <= 0 || m_reaped)
            return;
        ::kill(m_pid, SIGTERM);
        if (wait(timeout_ms) < 0)
            ::kill(m_pid, SIGKILL);
    }
    void close_input()
    {
        if (m_in >= 0)
            ::close(m_in), m_in = -1;
    }
    // The exit status; -1 when it did not end in time, 128 + N for signal N.
    int wait(int timeout_ms)
    {
        if (m_reaped)
            return m_status;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{m_pidfd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(std::max<long long>(left, 0)));
            if (ready == 1)
                break;
            if (ready == 0 || errno != EINTR)
                return -1;
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    // The next line of standard output; false at its end or the time-out.
    bool read_line(std::string &line, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_out, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready != 1)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, std::size_t(n));
        }
    }
    // All output up to the end (after the program ended).
    std::string rest()
    {
        std::string all = m_buffer;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(m_out, chunk, sizeof chunk)) > 0)
            all.append(chunk, std::size_t(n));
        m_buffer.clear();
        return all;
    }

private:
    pid_t m_pid = -1;
    int m_pidfd = -1, m_out = -1, m_in = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_buffer;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Replaces the file by rename, as the service writes its status files.
inline void replace_file(const std::string &path, const std::string &bytes)
{
    write_file(path + ".new", bytes);
    std::filesystem::rename(path + ".new", path);
}

inline void install_program(const std::string &from, const std::string &to)
{
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
}

} // namespace monitor_test
