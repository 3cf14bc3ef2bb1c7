// Fake pkexec: records its arguments in <root>/fake/pkexec.args (FakeTool.h),
// then, while <root>/fake/pkexec.exit holds a number, ends with that status
// without running anything, as pkexec does when the administrator's prompt
// is dismissed (126) or refused (127); otherwise it runs
//   pkexec <program> [word...]
// by its path, never a shell, and ends with the program's status.
#include "../fake_tool/FakeTool.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("pkexec", argc, argv);
    int status = -1;
    if (std::ifstream(base + "/fake/pkexec.exit") >> status)
        return status;
    if (argc < 2 || argv[1][0] != '/') {
        std::fputs("pkexec: the program must be an absolute path\n", stderr);
        return 127;
    }
    execv(argv[1], argv + 1);
    std::perror("pkexec");
    return 127;
}
