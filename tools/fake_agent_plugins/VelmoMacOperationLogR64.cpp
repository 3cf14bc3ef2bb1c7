// Fake root-side operation logger: records its process id, then runs until a
// signal ends it, as the real logger does. SIGTERM is its cue to save what it
// holds: it records "stopped <pid>" and exits 0. With the argument
// "ignore-sigterm" it ignores SIGTERM ("ignoring <pid>") and only SIGKILL
// ends it, as a logger stuck in its work would.
#include "FakeRecord.h"

#include <csignal>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    const std::string pid = std::to_string(getpid());
    if (argc > 1 && std::string(argv[1]) == "ignore-sigterm") {
        std::signal(SIGTERM, SIG_IGN);
        fakeRecord("VelmoMacOperationLogR64", "ignoring " + pid);
        for (;;)
            pause();
    }
    // Taken synchronously, so the save below runs outside a signal handler.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    fakeRecord("VelmoMacOperationLogR64", "started " + pid);
    int signal = 0;
    while (sigwait(&terminate, &signal) != 0 || signal != SIGTERM) {
    }
    fakeRecord("VelmoMacOperationLogR64", "stopped " + pid);
    return 0;
}
