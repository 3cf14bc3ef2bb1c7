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
//                            program runs as the calling (real) user; a
//                            copy installed set-user-id root (the GUI main
//                            job's) runs the command as root once the
//                            password matched, and refuses -A unless
//                            <root>/fake/sudo.password is root's, 0600
// While <root>/fake/sudo.refuse exists every call is refused with exit 1, as a
// wrong or cancelled password is. cmd is run by its path, never a shell.
#include "../fake_tool/FakeTool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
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

} // namespace

int main(int argc, char **argv)
{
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
        std::string expected;
        const std::string wanted_path = base + "/fake/sudo.password";
        std::ifstream wanted(wanted_path);
        bool known = wanted && std::getline(wanted, expected);
        const bool set_user_id = geteuid() == 0 && getuid() != 0;
        // The caller names the system root: set-user-id, only root's own
        // private file counts.
        struct stat st {};
        if (set_user_id && (lstat(wanted_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
                            (st.st_mode & 077) != 0))
            known = false;
        if ((known && expected != password) || (set_user_id && !known)) {
            std::fprintf(stderr, "sudo: 1 incorrect password attempt\n");
            return 1;
        }
        if (set_user_id && setuid(0) != 0)
            return 1;
        std::ofstream(base + "/fake/sudo.asked", std::ios::app) << "askpass=" << std::getenv("SUDO_ASKPASS") << "\n";
        ++at;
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
