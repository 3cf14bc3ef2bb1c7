#include "CYNX2AgentLogFileTimer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CYNX2AgentLogFileTimer *CYNX2AgentLogFileTimer::newCYNX2AgentLogFileTimer(int firstDelay, int interval,
                                                                          const std::string &logPath)
{
    return new CYNX2AgentLogFileTimer(firstDelay, interval, logPath);
}

CYNX2AgentLogFileTimer::CYNX2AgentLogFileTimer(int firstDelay, int interval, const std::string &logPath)
    : CZQSecondTimer(firstDelay, interval), mLogPath(logPath)
{
}

int CYNX2AgentLogFileTimer::fireTask(int)
{
    // Through a descriptor opened without following links, so that root never
    // changes the mode of whatever a link at the log path points to.
    int fd = open(mLogPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat info{};
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
            fchmod(fd, 0644);
        close(fd);
    }
    unlink((mLogPath + OLDEST_SUFFIX).c_str());
    return 0;
}
