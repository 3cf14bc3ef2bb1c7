#include "CZQCommandLine.h"

#include <cstdio>

bool CZQCommandLine::isHelp(int argc, char **argv)
{
    return argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
}

int CZQCommandLine::check(int argc, char **argv, const std::string &help,
                          const std::vector<std::vector<std::string>> &accepted)
{
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    if (args.empty())
        return -1;
    if (isHelp(argc, argv)) {
        std::fputs(help.c_str(), stdout);
        return 0;
    }
    for (const std::vector<std::string> &form : accepted)
        if (form == args)
            return -1;
    std::fprintf(stderr, "%s: unknown argument \"%s\".\n%s", argc > 0 ? argv[0] : "", args[0].c_str(), help.c_str());
    return 2;
}
