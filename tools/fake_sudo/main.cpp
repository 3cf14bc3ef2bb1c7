// Fake sudo: records its arguments in <root>/fake/sudo.args (FakeTool.h), then
//   sudo -v                  validates: exit 0, or 1 while <root>/fake/sudo.refuse exists
//   sudo -u <user> cmd ...   runs cmd as <user> of <root>/etc/passwd
//   sudo -u #<uid> cmd ...   runs cmd as that uid (its passwd group, else gid = uid)
//   sudo [--] cmd ...        runs cmd (as root when this runs as root)
//   sudo -A ...              first asks $SUDO_ASKPASS (run with the prompt as
//                            its only word) for the password: refused with
//                            exit 1 when it fails or prints nothing, or when
//                            <root>/fake/sudo.password exists and holds
//                            another one; then <root>/fake/sudo.asked gets
//                            the line "askpass=<program>" (the password
//                            itself is never written down). The askpass
//                            program runs as the calling user. While the
//                            broker's socket <root>/fake/sudo.sock exists,
//                            the command goes to the broker, which runs it
//                            as root once the password matched, and this
//                            exits with the command's status
// While <root>/fake/sudo.refuse exists every call is refused with exit 1, as a
// wrong or cancelled password is. cmd is run by its path, never a shell.
//
// The broker, for a main job whose console user must reach root's side
// without any set-user-id file:
//   fake_sudo --serve <uid> NAME=VALUE...
// run by root, listens on <root>/fake/sudo.sock (made 0666, <root>/fake
// being the job's own folder) for requests of that one uid (SO_PEERCRED):
// the password, then the command's words, each ended by NUL, and an empty
// word. The password must equal the first line of <root>/fake/sudo.password,
// a root-owned 0600 file; then the command runs as root with exactly the
// NAME=VALUE environment given here (the job's own system root, never the
// caller's), its output on /dev/null, and the reply is its exit status as
// one decimal line; a refusal is "refused". Ends on SIGTERM.
#include "../fake_tool/FakeTool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool lookUp(const std::string &base, const std::string &name, uid_t &uid, gid_t &gid)
{
    const bool numeric = name.size() > 1 && name[0] == '#' && name.find_first_not_of("0123456789", 1) == std::string::npos;
    std::ifstream passwd(base + "/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ':');)
            fields.push_back(field);
        if (fields.size() >= 4 && (numeric ? fields[2] == name.substr(1) : fields[0] == name)) {
            uid = static_cast<uid_t>(std::stoul(fields[2]));
            gid = static_cast<gid_t>(std::stoul(fields[3]));
            return true;
        }
    }
    if (numeric) {
        uid = static_cast<uid_t>(std::stoul(name.substr(1)));
        gid = static_cast<gid_t>(uid);
    }
    return numeric;
}

// The password that $SUDO_ASKPASS prints; false when it cannot run or fails.
bool askPassword(std::string &password)
{
    const char *askpass = std::getenv("SUDO_ASKPASS");
    if (!askpass || !*askpass)
        return false;
    int out[2];
    if (pipe(out) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The prompt is the calling user's window, never root's.
        if (geteuid() != getuid() && setuid(getuid()) != 0)
            _exit(126);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        char prompt[] = "[sudo] password: ";
        char *argv[] = {const_cast<char *>(askpass), prompt, nullptr};
        execv(askpass, argv);
        _exit(127);
    }
    close(out[1]);
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        password.append(chunk, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!password.empty() && password.back() == '\n')
        password.pop_back();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !password.empty();
}


std::string brokerPath(const std::string &base)
{
    return base + "/fake/sudo.sock";
}

bool writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// The broker's side of one connection: the words, the password first.
bool readWords(int fd, std::vector<std::string> &words)
{
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, std::size_t(n));
        if (buffer.size() > 65536)
            return false;
        if (buffer.size() >= 2 && buffer.compare(buffer.size() - 2, 2, std::string("\0\0", 2)) == 0)
            break;
    }
    buffer.pop_back();
    std::size_t start = 0;
    for (std::size_t at; (at = buffer.find('\0', start)) != std::string::npos; start = at + 1)
        words.push_back(buffer.substr(start, at - start));
    return words.size() >= 2;
}

bool samePassword(const std::string &a, const std::string &b)
{
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return differ == 0;
}

int serve(const std::string &base, uid_t allowed, std::vector<std::string> environment)
{
    const std::string path = brokerPath(base);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (geteuid() != 0 || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "sudo --serve: needs root and a short socket path\n");
        return 1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(listener, 4) != 0) {
        std::perror("sudo --serve");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);
    std::vector<char *> env;
    for (std::string &e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != allowed) {
            close(fd);
            continue;
        }
        const pid_t handler = fork();
        if (handler != 0) {
            close(fd);
            continue;
        }
        // One request, in a process of its own: a slow caller holds nobody.
        signal(SIGCHLD, SIG_DFL);
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<std::string> words;
        std::string expected;
        const std::string wanted_path = base + "/fake/sudo.password";
        struct stat st {};
        std::ifstream wanted(wanted_path);
        const bool known = lstat(wanted_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                           (st.st_mode & 077) == 0 && std::getline(wanted, expected) && !expected.empty();
        if (!readWords(fd, words) || !known || !samePassword(words[0], expected) || words[1].empty() ||
            words[1][0] != '/') {
            writeAll(fd, "refused\n");
            _exit(1);
        }
        std::vector<char *> argv;
        for (std::size_t i = 1; i < words.size(); ++i)
            argv.push_back(words[i].data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            setsid();
            execve(argv[0], argv.data(), env.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            status = 1 << 8;
        writeAll(fd, std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 1) + "\n");
        _exit(0);
    }
}

// The caller's side: the command, with the password, to the broker.
int throughBroker(const std::string &base, const std::string &password, char **command)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = brokerPath(base);
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("sudo: the broker");
        return 1;
    }
    std::string request = password + std::string(1, '\0');
    for (char **w = command; *w; ++w)
        request += std::string(*w) + std::string(1, '\0');
    request += std::string(1, '\0');
    if (!writeAll(fd, request))
        return 1;
    std::string reply;
    char chunk[64];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        reply.append(chunk, std::size_t(n));
    close(fd);
    if (reply.empty() || reply.find_first_not_of("0123456789\n") != std::string::npos) {
        std::fprintf(stderr, "sudo: 1 incorrect password attempt\n");
        return 1;
    }
    return std::atoi(reply.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0)
        return serve(fake_tool::root(), static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)),
                     std::vector<std::string>(argv + 3, argv + argc));
    const std::string base = fake_tool::begin("sudo", argc, argv);
    if (std::ifstream(base + "/fake/sudo.refuse")) {
        std::fprintf(stderr, "sudo: a password is required\n");
        return 1;
    }
    int at = 1;
    if (at < argc && std::strcmp(argv[at], "-A") == 0) {
        std::string password;
        if (!askPassword(password)) {
            std::fprintf(stderr, "sudo: no password was provided\n");
            return 1;
        }
        ++at;
        struct stat sock {};
        if (lstat(brokerPath(base).c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode)) {
            std::ofstream(base + "/fake/sudo.asked", std::ios::app) << "askpass=" << std::getenv("SUDO_ASKPASS") << "\n";
            if (at < argc && std::strcmp(argv[at], "--") == 0)
                ++at;
            if (at >= argc)
                return 1;
            return throughBroker(base, password, argv + at);
        }
        std::string expected;
        std::ifstream wanted(base + "/fake/sudo.password");
        if (wanted && std::getline(wanted, expected) && expected != password) {
            std::fprintf(stderr, "sudo: 1 incorrect password attempt\n");
            return 1;
        }
        std::ofstream(base + "/fake/sudo.asked", std::ios::app) << "askpass=" << std::getenv("SUDO_ASKPASS") << "\n";
    }
    if (at < argc && std::strcmp(argv[at], "-v") == 0)
        return 0;
    if (at + 1 < argc && std::strcmp(argv[at], "-u") == 0) {
        uid_t uid = 0;
        gid_t gid = 0;
        if (!lookUp(base, argv[at + 1], uid, gid)) {
            std::fprintf(stderr, "sudo: unknown user %s\n", argv[at + 1]);
            return 1;
        }
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            return 1;
        at += 2;
    }
    if (at < argc && std::strcmp(argv[at], "--") == 0)
        ++at;
    if (at >= argc) {
        std::fprintf(stderr, "usage: sudo [-A] [-v] [-u user] [--] command\n");
        return 1;
    }
    execv(argv[at], argv + at);
    std::perror("sudo");
    return 1;
}
