// Stand-in for the `system_profiler` tool. For each data type argument it
// prints the fixture "<QEL_SYSTEM_ROOT>/fixtures/system_profiler/<type>.txt"
// (nothing when there is none) and exits 0, as the real tool prints an
// empty report for a type it does not know. A type name other than letters
// and digits is refused (exit 1) so no fixture path can be reached around.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    const char *root = std::getenv("QEL_SYSTEM_ROOT");
    if (!root || !*root) {
        std::fprintf(stderr, "system_profiler: QEL_SYSTEM_ROOT is not set\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string type = argv[i];
        for (unsigned char c : type)
            if (!std::isalnum(c)) {
                std::fprintf(stderr, "system_profiler: bad data type %s\n", argv[i]);
                return 1;
            }
        const std::string path = std::string(root) + "/fixtures/system_profiler/" + type + ".txt";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            char buf[8192];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                std::fwrite(buf, 1, n, stdout);
            std::fclose(f);
        }
    }
    return 0;
}
