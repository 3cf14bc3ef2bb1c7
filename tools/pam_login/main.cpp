// pam_login: logs a user in the way a display manager does, so that logind
// gets a graphical session of that user on seat0 with its X display, then
// runs a program as the user inside that session and closes the session
// when the program ends (or when pam_login gets SIGTERM, which it passes on).
//
//   pam_login USER DISPLAY PROGRAM [ARG...]
//
// The PAM service is "login"; the session carries XDG_SESSION_TYPE=x11,
// XDG_SESSION_CLASS=user and XDG_SEAT=seat0, and the program gets the
// session's environment (XDG_RUNTIME_DIR, XDG_SESSION_ID, ...) with HOME,
// USER, LOGNAME, SHELL, PATH and DISPLAY. Exit status: the program's, or 1
// when the session cannot be opened, 2 for a bad command line.
#include <security/pam_appl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t sChild = 0;

// No questions are answered: root opens a session without authenticating.
int noConversation(int, const struct pam_message **, struct pam_response **, void *)
{
    return PAM_CONV_ERR;
}

void passOn(int signal)
{
    if (sChild > 0)
        kill(sChild, signal);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: pam_login USER DISPLAY PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string user = argv[1], display = argv[2];
    struct passwd *account = getpwnam(user.c_str());
    if (account == nullptr) {
        std::fprintf(stderr, "pam_login: no user %s\n", user.c_str());
        return 1;
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string home = account->pw_dir, shell = account->pw_shell ? account->pw_shell : "/bin/sh";

    struct pam_conv conversation = {noConversation, nullptr};
    pam_handle_t *pam = nullptr;
    int rc = pam_start("login", user.c_str(), &conversation, &pam);
    if (rc != PAM_SUCCESS) {
        std::fprintf(stderr, "pam_login: pam_start: %s\n", pam_strerror(pam, rc));
        return 1;
    }
    pam_set_item(pam, PAM_XDISPLAY, display.c_str());
    pam_set_item(pam, PAM_TTY, display.c_str());
    pam_putenv(pam, "XDG_SESSION_TYPE=x11");
    pam_putenv(pam, "XDG_SESSION_CLASS=user");
    pam_putenv(pam, "XDG_SEAT=seat0");
    rc = pam_open_session(pam, 0);
    if (rc != PAM_SUCCESS) {
        std::fprintf(stderr, "pam_login: pam_open_session: %s\n", pam_strerror(pam, rc));
        pam_end(pam, rc);
        return 1;
    }
    std::vector<std::string> environment;
    if (char **list = pam_getenvlist(pam)) {
        for (char **e = list; *e != nullptr; ++e) {
            environment.emplace_back(*e);
            std::free(*e);
        }
        std::free(list);
    }
    environment.push_back("HOME=" + home);
    environment.push_back("USER=" + user);
    environment.push_back("LOGNAME=" + user);
    environment.push_back("SHELL=" + shell);
    environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    environment.push_back("DISPLAY=" + display);

    struct sigaction action {};
    action.sa_handler = passOn;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char *> env, args;
        for (std::string &e : environment)
            env.push_back(e.data());
        env.push_back(nullptr);
        for (int i = 3; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            std::perror("pam_login: dropping to the user");
            _exit(1);
        }
        if (chdir(home.c_str()) != 0 && chdir("/") != 0)
            _exit(1);
        execve(args[0], args.data(), env.data());
        std::perror("pam_login: exec");
        _exit(127);
    }
    if (child < 0) {
        std::perror("pam_login: fork");
        pam_close_session(pam, 0);
        pam_end(pam, PAM_SUCCESS);
        return 1;
    }
    sChild = child;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pam_close_session(pam, 0);
    pam_end(pam, PAM_SUCCESS);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
