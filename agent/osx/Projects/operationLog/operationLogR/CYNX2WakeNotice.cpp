#include "CYNX2WakeNotice.h"

#include "CYNX2Logger.h"
#include "YNX2SystemLogX.h"

#include <csignal>
#include <unistd.h>

namespace {

bool isDaemon(const CZQSystemPropertyX::KernelProcess &process)
{
    return process.uid == 0 && process.programName == CYNX2WakeNotice::DAEMON_PROGRAM;
}

} // namespace

pid_t CYNX2WakeNotice::findDaemon(pid_t parent, const std::vector<CZQSystemPropertyX::KernelProcess> &table)
{
    pid_t found = 0;
    int count = 0;
    for (const auto &process : table) {
        if (!isDaemon(process))
            continue;
        if (process.pid == parent)
            return parent;
        found = process.pid;
        ++count;
    }
    return count == 1 ? found : 0;
}

bool CYNX2WakeNotice::onPowerReport(uint32_t kind, const Sender &send)
{
    if (kind != YNX2SystemLogX::KIND_WAKE)
        return false;
    std::vector<CZQSystemPropertyX::KernelProcess> table;
    if (!CZQSystemPropertyX::getBSDProcessList(table))
        return false;
    return onPowerReport(kind, send, table, getppid());
}

bool CYNX2WakeNotice::onPowerReport(uint32_t kind, const Sender &send,
                                    const std::vector<CZQSystemPropertyX::KernelProcess> &table, pid_t parent)
{
    if (kind != YNX2SystemLogX::KIND_WAKE)
        return false;
    const pid_t daemon = findDaemon(parent, table);
    if (daemon <= 0)
        return false;
    const int result = send ? send(daemon, SIGUSR1) : ::kill(daemon, SIGUSR1);
    try {
        CYNX2Logger::getCYNX2Logger()->information("[OperationLogR] Wake notice to pid " + std::to_string(daemon) +
                                                   (result == 0 ? "." : " failed."));
    } catch (...) {
    }
    return result == 0;
}
