#pragma once
// Child programs of the uninstaller: an argument vector, never a shell.
// Standard input is /dev/null; standard output goes to /dev/null or, when
// asked for, is read to its end; standard error is the uninstaller's.
#include <string>
#include <vector>

namespace uninstall {

struct ChildResult
{
    bool launched = false; // false: the program could not be started
    int status = -1;       // the exit status (-1 for a signal)
};

// Runs argv[0] (or, when programFd >= 0, that checked program by its
// descriptor) and waits for it. `output`, when given, receives the whole of
// the child's standard output.
ChildResult runChild(const std::vector<std::string> &argv, std::string *output = nullptr, int programFd = -1);

} // namespace uninstall
