#include "xvfb.h"

#include <mirn-rpt/data/files.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform::testing {
namespace {

// The temporary folder the test run was given ($TMPDIR, else /tmp), read as
// the program loads: tests point TMPDIR into folders of their own, which
// may go before the server does.
const std::string k_temp_base = [] {
    const char *t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}();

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

// One authority entry: the family, then the address, the display number,
// the protocol's name and its data, each a big-endian 16-bit length and the
// bytes. The family is the local one with this host's name, which every
// client (python-xlib too, which knows no wild family) looks up for a
// local socket; no number holds for every display: the file exists before
// the server (-displayfd) says which display it took.
std::string authority_entry(std::string_view cookie)
{
    std::string out;
    auto u16 = [&](size_t v) {
        out.push_back(char((v >> 8) & 0xff));
        out.push_back(char(v & 0xff));
    };
    auto field = [&](std::string_view bytes) {
        u16(bytes.size());
        out.append(bytes);
    };
    utsname host{};
    uname(&host);
    u16(256);
    field(host.nodename);
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
    return out;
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
    stop();
    std::string folder = k_temp_base + "/xvfb-auth-XXXXXX";
    if (!mkdtemp(folder.data()))
        return fail("cannot make a folder for the X authority in " + folder.substr(0, folder.rfind('/')) + ": "
                    + std::strerror(errno));
    m_folder = folder;
    m_authority = m_folder + "/Xauthority";
    char cookie[16];
    if (getrandom(cookie, sizeof cookie, 0) != ssize_t(sizeof cookie)) {
        const std::string text = std::string("getrandom: ") + std::strerror(errno);
        stop();
        return fail(text);
    }
    m_entry = authority_entry(std::string_view(cookie, sizeof cookie));
    const int afd = open(m_authority.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = afd >= 0 && mirn::write_whole(afd, m_entry);
    const std::string error = std::strerror(errno);
    if (afd >= 0)
        close(afd);
    if (!written) {
        const std::string text = "cannot write the X authority " + m_authority + ": " + error;
        stop();
        return fail(text);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        stop();
        return fail("pipe failed");
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) {
        close(fds[0]);
        close(fds[1]);
        stop();
        return fail("fork failed");
    }
    if (m_pid == 0) {
        // The server ends with the test, however the test ends.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(127);
        fcntl(fds[1], F_SETFD, 0);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", m_authority.c_str(), "-screen", "0",
              screen.c_str(), "-nolisten", "tcp", "-noreset", "+extension", "RANDR", static_cast<char *>(nullptr));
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
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    m_folder.clear();
    m_authority.clear();
    m_entry.clear();
}

std::string xvfb::authority_for(uid_t uid, std::string *why) const
{
    auto fail = [&](const std::string &text) {
        if (why)
            *why = text;
        return std::string();
    };
    if (m_authority.empty())
        return fail("the X server is not running");
    if (uid == geteuid())
        return m_authority;
    const std::string path = m_authority + "." + std::to_string(uid);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid)
        return path;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot make " + temporary + ": " + std::strerror(errno));
    // Given away before it holds the cookie, and then put in place whole.
    const bool made = fchown(fd, uid, gid_t(uid)) == 0 && fchmod(fd, 0600) == 0 && mirn::write_whole(fd, m_entry);
    const int error = errno;
    close(fd);
    if (!made || rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = made ? errno : error;
        unlink(temporary.c_str());
        return fail("cannot give uid " + std::to_string(uid) + " a copy of the X authority: " + std::strerror(e));
    }
    // Others may now pass the folder to reach their own copy by its name;
    // listing stays closed and each file reads only for its owner.
    if (chmod(m_folder.c_str(), 0711) != 0)
        return fail("cannot open " + m_folder + " to uid " + std::to_string(uid) + ": " + std::strerror(errno));
    return path;
}

std::vector<std::string> xvfb::client_variables(uid_t uid, std::string *why) const
{
    const std::string authority = authority_for(uid, why);
    if (authority.empty())
        return {};
    return {"DISPLAY=" + m_display, "XAUTHORITY=" + authority};
}

std::vector<std::string> xvfb::client_environment() const
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("DISPLAY=") && !v.starts_with("XAUTHORITY="))
            env.emplace_back(v);
    }
    env.push_back("DISPLAY=" + m_display);
    env.push_back("XAUTHORITY=" + m_authority);
    return env;
}

void xvfb::export_display() const
{
    setenv("DISPLAY", m_display.c_str(), 1);
    setenv("XAUTHORITY", m_authority.c_str(), 1);
}

int xvfb::run(const std::vector<std::string> &argv, int timeout_ms) const
{
    if (argv.empty() || m_display.empty())
        return -1;
    // Built before the fork: the child of a threaded process only execs.
    std::vector<std::string> env = client_environment();
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    return wait_bounded(pid, timeout_ms);
}

} // namespace platform::testing
