// Stand-in for the desktop's `open` tool. It opens nothing: it records its
// arguments, one per line, in "<QEL_SYSTEM_ROOT>/var/log/open.args" (written
// under a temporary name and renamed, so a reader sees it whole) and exits 0.
// A target that starts with "-" after "--" is recorded, never taken as an
// option. Of the options before "--" it knows "-n" (a new instance: nothing
// to do here) and "-W" (wait for the opened application: it stays running
// after recording, until killed, or for FAKE_OPEN_WAIT_MS milliseconds when
// that is set); any other is an error (exit 1), as the real tool would
// refuse it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    bool wait = false;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        if (!options_done && std::strcmp(argv[i], "--") == 0)
            options_done = true;
        else if (!options_done && std::strcmp(argv[i], "-W") == 0)
            wait = true;
        else if (!options_done && std::strcmp(argv[i], "-n") == 0)
            ;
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
    if (std::rename(tmp.c_str(), (dir + "/open.args").c_str()) != 0)
        return 2;
    if (!wait)
        return 0;
    std::printf("waiting\n");
    std::fflush(stdout);
    const char *limit = std::getenv("FAKE_OPEN_WAIT_MS");
    if (!limit || !*limit) {
        for (;;)
            pause();
    }
    const long ms = std::strtol(limit, nullptr, 10);
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    return 0;
}
