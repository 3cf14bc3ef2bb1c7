// Stand-in for the installation's elevation starter (QelOndurixStarter):
//   QelOndurixStarter [--ac=<product>] [--at=<notice>] <program> [<word>...]
// records its arguments in <root>/fake/qel_starter.args (FakeTool.h). While
// <root>/fake/qel_starter.run exists it then runs <program> with every word,
// in order, and exits with that program's status, as the real starter
// does once the administrator agreed; otherwise it exits 1, as on refusal.
// The program is run by its path, never a shell.
#include "../fake_tool/FakeTool.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("qel_starter", argc, argv);
    int at = 1;
    while (at < argc && (std::strncmp(argv[at], "--ac=", 5) == 0 || std::strncmp(argv[at], "--at=", 5) == 0))
        ++at;
    if (at >= argc || argv[at][0] != '/') {
        std::fprintf(stderr, "usage: QelOndurixStarter [--ac=<product>] [--at=<notice>] <absolute program> [word...]\n");
        return 2;
    }
    if (!std::ifstream(base + "/fake/qel_starter.run"))
        return 1;
    // argv ends with its null: the program and all its words.
    char **child_argv = argv + at;
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execv(argv[at], child_argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
