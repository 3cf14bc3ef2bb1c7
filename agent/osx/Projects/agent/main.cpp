// VelmoMacAgent64, the agent daemon. launchd starts it as root; it takes no
// arguments and runs until SIGTERM.
#include "CYNX2Agent.h"
#include "CYNX2Settings.h"
#include "CZQCommandLine.h"
#include "CZQThreader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// SIGUSR1 (sent after a wake from sleep): only noted here; the agent loop
// writes the sender line and runs the wake-up check on its own thread.
void SigHandler(int, siginfo_t *info, void *)
{
    CYNX2Agent::noteWakeup(info ? info->si_pid : 0);
}

int SetSignal(int signal)
{
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0) {
        std::fprintf(stderr, "Failed to acquire the current sigaction_t.\n");
        return -1;
    }
    action.sa_sigaction = SigHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, signal);
    if (sigaction(signal, &action, nullptr) != 0) {
        std::fprintf(stderr, "Failed to set my signal handler. Error=%d\n", errno);
        return -2;
    }
    return 0;
}

// One level, mode 0755; failures are left to the directory's later users.
void makeDirectory(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    mkdir(path.c_str(), 0755);
    chmod(path.c_str(), 0755);
}

std::string help()
{
    return "Usage: VelmoMacAgent64\n"
           "The management agent's daemon. The service manager starts it as root at boot; it\n"
           "takes no arguments and runs until SIGTERM, which also ends the programs it\n"
           "started. SIGUSR1 (sent after a wake from sleep) reschedules the inventory.\n"
           "Log: " + CYNX2Settings::getYNX2LogFile() + "\n"
           "Exit status: 0 it ended normally; 2 an unknown argument; 255 it could not start\n"
           "(the reason is in the log, or on standard error when the log cannot be opened).\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (const int status = CZQCommandLine::check(argc, argv, help()); status >= 0)
        return status;
    SetSignal(SIGUSR1);
    makeDirectory(CYNX2Settings::getAgentLogDir());
    makeDirectory(CYNX2Settings::getLastDeliveryFileDir());
    try {
        CYNX2Agent *agent = CYNX2Agent::getCYNX2Agent();
        CZQThreader::newCZQThreader(agent)->runHere();
    } catch (...) {
        return -1;
    }
    return 0;
}
