// A stand-in for the programs the daemon downloads (the updater, a delivered
// tool). Tests sign a copy of it and hand it out through the stand-in manager
// server; when it runs it appends one line to
// <VELMO_SYSTEM_ROOT>/fake_plugins/signed_program.log:
//   "<pid> argc=<n> [<arg>...]" (argv[0] as given, then every argument).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *root = std::getenv("VELMO_SYSTEM_ROOT");
    const std::string dir = std::string(root ? root : "") + "/fake_plugins";
    mkdir(dir.c_str(), 0755);
    std::string line = std::to_string(getpid()) + " argc=" + std::to_string(argc);
    for (int i = 0; i < argc; ++i)
        line += std::string(" ") + (argv[i] ? argv[i] : "");
    if (FILE *f = std::fopen((dir + "/signed_program.log").c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    return 0;
}
