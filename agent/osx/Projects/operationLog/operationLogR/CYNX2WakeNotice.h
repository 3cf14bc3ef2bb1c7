#pragma once
// The wake notice of the root program: when the machine has woken (a wake
// report of the power source, logind's PrepareForSleep(false)), the agent
// daemon gets exactly one SIGUSR1 and arms its wake-up asset run; a sleep or
// power-off report sends nothing.
//
// The daemon is the parent when that is a root process whose program is
// exactly VelmoMacAgent64, else the one such root process of the whole
// process table; with none, or several, nobody is signalled, so another
// program whose name merely contains VelmoMacAgent (the uninstaller) never is.
#include "CZQSystemPropertyX.h"

#include <functional>
#include <sys/types.h>
#include <vector>

class CYNX2WakeNotice
{
public:
    static constexpr const char *DAEMON_PROGRAM = "VelmoMacAgent64";
    using Sender = std::function<int(pid_t pid, int signal)>;

    // The daemon's pid, or 0.
    static pid_t findDaemon(pid_t parent, const std::vector<CZQSystemPropertyX::KernelProcess> &table);
    // Handles one power report (kinds of YNX2SystemLogX); true when a notice
    // went out. `send` null: kill(2).
    static bool onPowerReport(uint32_t kind, const Sender &send = nullptr);
    // The same against a given process table and parent (tests).
    static bool onPowerReport(uint32_t kind, const Sender &send,
                              const std::vector<CZQSystemPropertyX::KernelProcess> &table, pid_t parent);
};
