#pragma once
// The root-side operation logger, VelmoMacOperationLogR64 from the plug-in
// directory: started once when the agent has been initialised and again by
// the watchdog whenever the process it started has ended. The pid of the
// latest start is kept so the watchdog checks that very process. A logger
// of this program that an earlier daemon left running (killed outright) is
// ended before the first start, so that one logger runs.
#include "CZQStartEnd.h"

#include <sys/types.h>

class CYNX2OperationLogAction : public CZQStartEnd
{
public:
    static constexpr const char *PROGRAM = "VelmoMacOperationLogR64";

    static CYNX2OperationLogAction *getCYNX2OperationLogAction();

    // Ends a logger an earlier daemon left, then starts ours (logged either way).
    void start() override;
    // The logger runs for the daemon's whole life: nothing to do.
    void end() override;

    // Starts the logger as a recorded child; its pid, or -1.
    static pid_t launchLogger();
    // The pid of the logger last started, or -1.
    static pid_t loggerPid();
};
