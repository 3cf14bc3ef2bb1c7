#include "UninstallChild.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace uninstall {

ChildResult runChild(const std::vector<std::string> &argv, std::string *output, int programFd)
{
    ChildResult result;
    if (argv.empty())
        return result;
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int statusPipe[2] = {-1, -1}; // carries errno when exec fails
    if ((output && pipe2(outPipe, O_CLOEXEC) != 0) || pipe2(statusPipe, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], statusPipe[0], statusPipe[1]})
            if (fd >= 0)
                close(fd);
        return result;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(output ? outPipe[1] : devNull, STDOUT_FILENO);
        if (programFd >= 0)
            fexecve(programFd, args.data(), environ);
        else
            execv(args[0], args.data());
        const int error = errno;
        (void)!write(statusPipe[1], &error, sizeof(error));
        _exit(127);
    }
    close(statusPipe[1]);
    if (output) {
        close(outPipe[1]);
        char buffer[4096];
        for (;;) {
            ssize_t n = read(outPipe[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output->append(buffer, static_cast<size_t>(n));
        }
        close(outPipe[0]);
    }
    int error = 0;
    ssize_t n;
    do
        n = read(statusPipe[0], &error, sizeof(error));
    while (n < 0 && errno == EINTR);
    close(statusPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.launched = n <= 0;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace uninstall
