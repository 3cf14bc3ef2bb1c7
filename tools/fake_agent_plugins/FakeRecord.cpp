#include "FakeRecord.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

std::string fakeSystemRoot()
{
    const char *root = std::getenv("VELMO_SYSTEM_ROOT");
    return root ? root : "";
}

void fakeRecord(const std::string &program, const std::string &line)
{
    const std::string dir = fakeSystemRoot() + "/fake_plugins";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + program + ".log";
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}
