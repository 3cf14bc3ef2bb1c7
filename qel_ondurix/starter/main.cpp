// QelOndurixStarter: runs a program with all the given words, in order,
// with administrator rights (elevation.h has the roads), for the tray's and
// the overview's actions that need them:
//   QelOndurixStarter [--ac=<product>] [--at=<notice>] <program> [word...]
// Exit status: the program's own once it ran; 1 when rights could not be
// had (none of the roads exists, or the administrator refused, cancelled or
// gave a wrong password: pkexec's 126 and 127 and sudo's 1, each named on
// standard error); 2 a bad command line. As sudo's askpass
// helper (QEL_STARTER_ASKPASS set, sudo's prompt as the only word) it asks
// for the password in a window of its own and writes it to standard output
// only, never to a log.
#include "elevation.h"

#include <QtUtils/qtutils_password.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

#include <QApplication>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The system's own tools, never looked up under the caller's system root.
// Only the tests' own build of the starter (never installed) takes its
// stand-ins from under the system root.
#ifdef QEL_STARTER_TOOLS_UNDER_SYSTEM_ROOT
const std::string k_pkexec = mirn::system_path(qel_starter::system_pkexec);
const std::string k_sudo = mirn::system_path(qel_starter::system_sudo);
#else
const std::string k_pkexec = qel_starter::system_pkexec;
const std::string k_sudo = qel_starter::system_sudo;
#endif

const char *const k_usage = "usage: QelOndurixStarter [--ac=<product>] [--at=<notice>] <absolute program> [word...]\n"
                            "Runs the program with the words as root: directly as root, else through pkexec\n"
                            "when a polkit authority answers, else through sudo -A with a password window.\n";

std::string env_or(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

int ask_password(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString title = QString::fromStdString(env_or("QEL_STARTER_TITLE", "Qel Ondurix"));
    const QString action = QString::fromStdString(env_or("QEL_STARTER_ACTION", ""));
    QString text = action.isEmpty()
                       ? QApplication::translate("QelOndurixStarter", "This needs administrator rights.")
                       : QApplication::translate("QelOndurixStarter", "\"%1\" needs administrator rights.").arg(action);
    text += "\n" + QString::fromLocal8Bit(argc > 1 ? argv[1] : "Password:");
    QString user, password;
    if (!QtUtils::enterPassword("QelOndurixStarter", title, QtUtils::label_text::gui(text), user, password, nullptr, 1,
                                nullptr, nullptr))
        return 1;
    const std::string bytes = password.toStdString() + "\n";
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
    return written ? 0 : 1;
}

bool executable(const std::string &path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

std::string own_path(const char *argv0)
{
    try {
        return mirn::get_exe_path();
    } catch (const mirn::exception &) {
        return argv0;
    }
}

// The action as the user knows it: the program's name and its first word.
std::string action_name(const qel_starter::request &r)
{
    std::string name = r.program.substr(r.program.rfind('/') + 1);
    for (const std::string &w : r.words)
        if (w.rfind("lang=", 0) != 0) {
            name += " " + w;
            break;
        }
    return name;
}

pid_t g_tool = -1;

void forward_signal(int sig)
{
    if (g_tool > 0)
        ::kill(g_tool, sig);
}

// An ended or interrupted starter ends the tool it waits for, as the tool
// would have been ended had it been run in the starter's place.
void forward_signals_to(pid_t child)
{
    g_tool = child;
    struct sigaction sa {};
    sa.sa_handler = &forward_signal;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (std::getenv(qel_starter::askpass_marker) && argc <= 2)
        return ask_password(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(k_usage, stdout);
        return 0;
    }
    qel_starter::request r;
    std::string why;
    if (!qel_starter::parse(args, r, why)) {
        std::fprintf(stderr, "QelOndurixStarter: %s\n%s", why.c_str(), k_usage);
        return 2;
    }

    qel_starter::machine m;
    m.root = ::geteuid() == 0;
    if (!m.root) {
        if (executable(k_pkexec) && qel_starter::polkit_answers())
            m.pkexec = k_pkexec, m.polkit = true;
        if (executable(k_sudo))
            m.sudo = k_sudo;
        m.env = qel_starter::system_env;
        m.self = own_path(argv[0]);
        m.carried = qel_starter::carried_environment(environ, ::getuid());
    }
    const qel_starter::plan p = qel_starter::choose(r, m);
    if (p.how == qel_starter::road::none) {
        std::fprintf(stderr,
                     "QelOndurixStarter: cannot get administrator rights for %s: this user is not root, no polkit "
                     "authority answers and there is no sudo\n",
                     action_name(r).c_str());
        return 1;
    }
    for (const std::string &e : p.extra_env)
        ::putenv(::strdup(e.c_str()));
    if (p.how == qel_starter::road::sudo) {
        ::setenv("QEL_STARTER_TITLE", r.product.empty() ? "Qel Ondurix" : r.product.c_str(), 1);
        ::setenv("QEL_STARTER_ACTION", action_name(r).c_str(), 1);
    }
    std::vector<char *> exec_argv;
    for (const std::string &a : p.argv)
        exec_argv.push_back(const_cast<char *>(a.c_str()));
    exec_argv.push_back(nullptr);
    if (p.how == qel_starter::road::direct) {
        ::execve(exec_argv[0], exec_argv.data(), environ);
        std::fprintf(stderr, "QelOndurixStarter: cannot run %s: %s\n", exec_argv[0], std::strerror(errno));
        return 1;
    }
    // The elevation tool runs as a child, so that its own refusal statuses
    // become the starter's one "no rights" status.
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "QelOndurixStarter: cannot run %s: %s\n", exec_argv[0], std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        ::execve(exec_argv[0], exec_argv.data(), environ);
        std::fprintf(stderr, "QelOndurixStarter: cannot run %s: %s\n", exec_argv[0], std::strerror(errno));
        ::_exit(127);
    }
    forward_signals_to(child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const qel_starter::outcome o = qel_starter::judge(p.how, status);
    if (!o.refusal.empty())
        std::fprintf(stderr, "QelOndurixStarter: no administrator rights for %s: %s\n", action_name(r).c_str(),
                     o.refusal.c_str());
    return o.status;
}
