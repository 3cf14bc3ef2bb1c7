#include "private_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char **environ;

namespace platform::logind::testing {

namespace {

using clock_type = std::chrono::steady_clock;

const char *const k_nss_wrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// Starts `argv` with its input and output on new pipes; -1 on failure.
pid_t spawn(const std::vector<std::string> &argv, int &to_child, int &from_child,
            const std::vector<std::string> &extra_env = {})
{
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made on 0 and 1 by
    // the spawn actions stay open. A leaked write end would hide the end of input from its reader.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    // These pointers borrow the strings of `argv` and `extra_env`, which live until posix_spawn()
    // has returned.
    for (const std::string &e : extra_env)
        env.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn() returns its error rather than -1. The pipe ends are still handed out then, and
    // the caller closes them.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = out[0];
    return pid;
}

void end(pid_t &pid)
{
    // kill() with 0 or -1 would signal a whole group or every process it may reach, so an unset
    // pid must stop here. The reset to -1 below makes a second call harmless.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // A stand-in a test left stopped takes its signal once it goes on.
    ::kill(pid, SIGCONT);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

private_logind::private_logind(std::string fake_logind) : m_fake(std::move(fake_logind)) {}

private_logind::~private_logind()
{
    stop_logind();
    end(m_daemon);
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // `m_address` is set only once start() has changed the variable. The variable is then removed,
    // not put back to an earlier value.
    if (!m_address.empty())
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool private_logind::start(const std::vector<uid_t> &users)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
        m_error = "no /usr/bin/dbus-daemon";
        return false;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/private-bus-XXXXXX";
    // mkdtemp() fills in the name in place. `m_dir` is set only on success, so the destructor
    // never deletes a folder that was not made here.
    if (!::mkdtemp(dir.data())) {
        m_error = "no folder";
        return false;
    }
    m_dir = dir;
    const std::string socket = m_dir + "/bus";
    {
        // The inner block closes the stream, so the file is complete on disk before the daemon
        // reads it.
        std::ofstream conf(m_dir + "/bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>system</type><listen>unix:path="
             << socket
             << "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    }
    // The daemon admits only users of the password database: the test's
    // users are made known to it alone, and its folder is opened to them.
    std::vector<std::string> daemon_env;
    if (!users.empty()) {
        if (::access(k_nss_wrapper, R_OK) != 0) {
            m_error = std::string("no ") + k_nss_wrapper;
            return false;
        }
        std::ofstream passwd(m_dir + "/passwd"), group(m_dir + "/group");
        passwd << "root:x:0:0:root:/root:/bin/sh\n";
        group << "root:x:0:\n";
        for (const uid_t uid : users) {
            const std::string id = std::to_string(uid);
            // For uid 1000 this writes "user1000:x:1000:1000::/:/bin/sh", and the group line below
            // is "user1000:x:1000:".
            passwd << "user" << id << ":x:" << id << ":" << id << "::/:/bin/sh\n";
            group << "user" << id << ":x:" << id << ":\n";
        }
        daemon_env = {std::string("LD_PRELOAD=") + k_nss_wrapper, "NSS_WRAPPER_PASSWD=" + m_dir + "/passwd",
                      "NSS_WRAPPER_GROUP=" + m_dir + "/group"};
        // mkdtemp() makes the folder for its owner alone; other uids need search permission to
        // reach the socket.
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
    }
    int to = -1, from = -1;
    // With --nofork the spawned pid stays the daemon itself, which end() later signals and waits
    // for.
    m_daemon = spawn({"/usr/bin/dbus-daemon", "--config-file=" + m_dir + "/bus.conf", "--nofork", "--print-address=1"},
                     to, from, daemon_env);
    close_fd(to);
    // The daemon prints its address once it listens.
    m_from_logind = from;
    std::string printed;
    const bool up = m_daemon > 0 && read_line(printed, 10000) && !printed.empty();
    close_fd(m_from_logind);
    m_pending.clear();
    if (!up) {
        m_error = "dbus-daemon did not start";
        return false;
    }
    m_address = "unix:path=" + socket;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    // Must follow the setenv() above, as the child gets a copy of the environment at this moment.
    m_logind = spawn({m_fake}, m_to_logind, m_from_logind);
    if (m_logind <= 0 || !wait_for("ready", 10000)) {
        m_error = "fake_logind did not start";
        return false;
    }
    return true;
}

bool private_logind::read_line(std::string &line, int timeout_ms)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before the clock and the descriptor are checked. If one read
        // brings "a\nb\n", the first call returns "a" and the next returns "b" without reading,
        // even with a time-out of 0.
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0 || m_from_logind < 0)
            return false;
        pollfd p{m_from_logind, POLLIN, 0};
        // A time-out and an interrupted wait both go round again, where the remaining time
        // decides.
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buffer[1024];
        const ssize_t got = ::read(m_from_logind, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        m_pending.append(buffer, size_t(got));
    }
}

bool private_logind::wait_for(const std::string &prefix, int timeout_ms, std::string *line)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = 0; i < m_lines.size(); ++i) {
            // `m_used` runs parallel to `m_lines`. A line satisfies one wait only, the oldest
            // match first, while lines passed over stay available: waiting for "b" after "a", "b"
            // arrived leaves "a" for a later wait.
            if (!m_used[i] && m_lines[i].compare(0, prefix.size(), prefix) == 0) {
                m_used[i] = true;
                if (line)
                    *line = m_lines[i];
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        std::string next;
        if (left <= 0 || !read_line(next, int(left)))
            return false;
        m_lines.push_back(next);
        m_used.push_back(false);
    }
}

bool private_logind::command(const std::string &line, int timeout_ms)
{
    const std::string text = line + "\n";
    if (m_to_logind < 0 || ::write(m_to_logind, text.data(), text.size()) != ssize_t(text.size()))
        return false;
    return wait_for("sent " + line, timeout_ms);
}

bool private_logind::pause_logind(bool paused)
{
    return m_logind > 0 && ::kill(m_logind, paused ? SIGSTOP : SIGCONT) == 0;
}

void private_logind::stop_logind()
{
    // Its input closes first; its output is kept open until it has exited, so a last line does not
    // hit a closed pipe.
    close_fd(m_to_logind);
    end(m_logind);
    close_fd(m_from_logind);
}

} // namespace platform::logind::testing
