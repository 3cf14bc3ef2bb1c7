#pragma once
// The command line of an agent program that the daemon or the service
// manager starts: "--help" (or "-h") prints what the program is, who starts
// it and what its exit statuses mean, on standard output; an argument the
// program does not take is refused on standard error with the same text.
#include <string>
#include <vector>

class CZQCommandLine
{
public:
    // -1 when the program should go on; otherwise the status to exit with:
    // 0 after "--help", 2 for arguments other than none or one of `accepted`
    // (each a whole argument list the program takes).
    static int check(int argc, char **argv, const std::string &help,
                     const std::vector<std::vector<std::string>> &accepted = {});
    // Whether the command line is "--help" or "-h" alone.
    static bool isHelp(int argc, char **argv);
};
