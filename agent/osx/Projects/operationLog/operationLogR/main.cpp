// VelmoMacOperationLogR64: the root side of the operation logger, started
// by the daemon and kept running by it.
#include "CYNX2Logger.h"
#include "CYNX2OperationLogPluginR.h"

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

int main()
{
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
