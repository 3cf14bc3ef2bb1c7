// VelmoMacOperationLogR64: the root side of the operation logger, started
// by the daemon and kept running by it.
#include "CYNX2Logger.h"
#include "CYNX2OperationLogPluginR.h"
#include "CYNX2Settings.h"
#include "CZQCommandLine.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>

namespace {

// SIGTERM (the daemon stops its children so) saves the records not yet
// written before the program ends.
void *terminationWatch(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    if (sigwait(&set, &signal) == 0) {
        try {
            CYNX2Logger::getCYNX2Logger()->information("[OperationLogR] Terminate: saving first.");
        } catch (...) {
        }
        CYNX2OperationLogPluginR::getCYNX2OperationLogPluginR()->saveUnsaved();
        std::signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(SIGTERM);
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string help =
        "Usage: VelmoMacOperationLogR64\n"
        "The management agent's root-side operation logger: log-on, log-off and power\n"
        "events, file operations and web browsing history. The agent daemon starts it as\n"
        "root and keeps it running; SIGTERM saves what it holds, then ends it. It takes\n"
        "no arguments.\n"
        "Log: " + CYNX2Settings::getYNX2LogFile() + "\n"
        "Exit status: 0 it ended normally; 2 an unknown argument; 255 it could not start.\n";
    if (const int status = CZQCommandLine::check(argc, argv, help); status >= 0)
        return status;
    // The daemon reads the same configuration and says its faults in the same log.
    CYNX2Settings::leaveFaultsToParent();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // every thread inherits it; the watch takes it
    pthread_t watch;
    pthread_create(&watch, nullptr, terminationWatch, nullptr);
    pthread_detach(watch);
    try {
        CYNX2OperationLogPluginR::getCYNX2OperationLogPluginR()->run(nullptr);
        return 0;
    } catch (...) {
        return -1;
    }
}
