// A child for the daemon's stop, in a process of its own: records its pid
// in <VELMO_SYSTEM_ROOT>/stop_probe.log, then runs until a signal ends it.
// SIGTERM is its cue to save: it records "stopped <pid>" and exits 0. With
// the argument "ignore-sigterm" it ignores SIGTERM ("ignoring <pid>") and
// only SIGKILL ends it, as a plug-in stuck in its work would.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void record(const std::string &line)
{
    const char *root = std::getenv("VELMO_SYSTEM_ROOT");
    const std::string path = std::string(root ? root : "") + "/stop_probe.log";
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string pid = std::to_string(getpid());
    if (argc > 1 && std::string(argv[1]) == "ignore-sigterm") {
        std::signal(SIGTERM, SIG_IGN);
        record("ignoring " + pid);
        for (;;)
            pause();
    }
    // Taken synchronously, so the save below runs outside a signal handler.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    record("started " + pid);
    int signal = 0;
    while (sigwait(&terminate, &signal) != 0 || signal != SIGTERM) {
    }
    record("stopped " + pid);
    return 0;
}
