// Stand-in for the desktop's `open` tool. It opens nothing: it records its
// arguments, one per line, in "<QEL_SYSTEM_ROOT>/var/log/open.args" (written
// under a temporary name and renamed, so a reader sees it whole) and exits 0.
// A target that starts with "-" after "--" is recorded, never taken as an
// option; an unknown option before "--" is an error (exit 1), as the real
// tool would refuse it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *root = std::getenv("QEL_SYSTEM_ROOT");
    if (!root || !*root) {
        std::fprintf(stderr, "open: QEL_SYSTEM_ROOT is not set\n");
        return 2;
    }
    bool options_done = false;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        if (!options_done && std::strcmp(argv[i], "--") == 0)
            options_done = true;
        else if (!options_done && argv[i][0] == '-' && argv[i][1] != 0) {
            std::fprintf(stderr, "open: unknown option %s\n", argv[i]);
            return 1;
        }
        record += argv[i];
        record += '\n';
    }
    const std::string dir = std::string(root) + "/var/log";
    const std::string tmp = dir + "/.open.args." + std::to_string(getpid());
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return 2;
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), (dir + "/open.args").c_str()) == 0 ? 0 : 2;
}
