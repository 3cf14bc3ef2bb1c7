#pragma once
// Upkeep of the agent log, every 30 s on its own thread: keeps the current
// file readable by everyone (0644) and removes the ".10" archive, so that at
// most ten archives (".0" to ".9") outlast one upkeep period. Failures are
// ignored; the next pass tries again.
#include "CZQSecondTimer.h"

#include <string>

class CYNX2AgentLogFileTimer : public CZQSecondTimer
{
public:
    static constexpr const char *OLDEST_SUFFIX = ".10";

    static CYNX2AgentLogFileTimer *newCYNX2AgentLogFileTimer(int firstDelay, int interval, const std::string &logPath);
    CYNX2AgentLogFileTimer(int firstDelay, int interval, const std::string &logPath);

    // One upkeep pass.
    int fireTask(int) override;

private:
    std::string mLogPath;
};
