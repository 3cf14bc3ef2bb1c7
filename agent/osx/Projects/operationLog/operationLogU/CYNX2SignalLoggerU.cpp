#include "CYNX2SignalLoggerU.h"

#include "CYNX2Logger.h"
#include "CYNX2OperationLogPluginU.h"
#include "CZQProcessInfo.h"
#include "CZQSignalHandlerX.h"

#include <csignal>
#include <cstdio>

namespace {

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

} // namespace

std::vector<int> CYNX2SignalLoggerU::signalTable()
{
    return {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGFPE,    SIGKILL,  SIGBUS,   SIGSEGV,
            SIGSYS,  SIGPIPE, SIGALRM, SIGTERM, SIGURG,  SIGSTOP, SIGTSTP,   SIGCONT,  SIGCHLD,  SIGTTIN,
            SIGTTOU, SIGIO,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGUSR1};
}

void CYNX2SignalLoggerU::installAll()
{
    static CYNX2SignalLoggerU logger; // borrowed by the handler for the process's life
    logger.setDeleteWithThread(false);
    for (int signal : signalTable()) {
        const bool restore = signal != SIGUSR1 && signal != SIGTERM;
        if (!CZQSignalHandlerX::installSenderHandler(signal, &logger, restore))
            std::fprintf(stderr, "Failed to set my signal handler.\n");
    }
}

int CYNX2SignalLoggerU::run(void *context)
{
    const auto *event = static_cast<const CZQSignalEvent *>(context);
    if (!event)
        return 0;
    const std::string name = CZQProcessInfo::getProcessNameByID(event->sender);
    info("[SignalHandler] ########### Receive signal (" + std::to_string(event->signal) + "), from (pid=" +
         std::to_string(event->sender) + ",pname=" + name + ").");
    if (event->signal == SIGTERM) {
        // Records not yet written would be lost with the process.
        CYNX2OperationLogPluginU::getCYNX2OperationLogPluginU()->saveUnsaved();
        for (const _ProcrssInfo &process : CZQProcessInfo::getProcessList())
            if (process.name.find("VelmoMacAgent Uninstaller") != std::string::npos)
                info("[SignalHandler] PID= " + std::to_string(process.pid) + ",\tpname=" + process.name + ".");
        info("OperationLogU Terminat Start !!");
    }
    return 0;
}
