#include "CYNX2Logger.h"

#include "CYNX2AgentLogFileTimer.h"
#include "CYNX2Settings.h"
#include "CZQLogFileChannel.h"
#include "CZQThreader.h"

#include <Poco/PatternFormatter.h>

#include <mutex>
#include <stdexcept>

namespace {
std::mutex sCreateMutex;
CYNX2Logger *sInstance = nullptr;
std::string sLogFile; // empty: the agent log
} // namespace

CYNX2Logger *CYNX2Logger::getCYNX2Logger()
{
    std::lock_guard<std::mutex> lock(sCreateMutex);
    if (sInstance)
        return sInstance;
    auto *logger = new CYNX2Logger();
    const std::string path = sLogFile.empty() ? CYNX2Settings::getYNX2LogFile() : sLogFile;
    if (!logger->init(PRODUCT_NAME, path, MSG_FORMAT)) {
        delete logger;
        throw std::runtime_error("the agent log " + path + " cannot be opened");
    }
    sInstance = logger;
    return sInstance;
}

bool CYNX2Logger::init(const std::string &name, const std::string &path, const std::string &pattern)
{
    if (!CZQLogger::init(name, path, pattern))
        return false;
    // The base logger is registered from here on, so a failure below must
    // not fail init: a retry would find the name taken.
    try {
        mFormatter->setProperty(Poco::PatternFormatter::PROP_TIMES, LOG_TIME_ZONE);
        mFileChannel->setProperty("rotation", LOG_ROTATION_INTERVAL);
    } catch (...) {
    }
    try {
        // The upkeep belongs to the log, not to a program's work: it stays out
        // of the thread registry, so that CZQThreadMan::stopAllThreads (a
        // root program's switch-off) does not end it for the process's life.
        auto *timer = CYNX2AgentLogFileTimer::newCYNX2AgentLogFileTimer(30, 30, mFileChannel->path());
        auto *threader = new CZQThreader(timer);
        mUpkeep = threader->continueFlag();
        if (threader->runThere() != 0)
            mUpkeep.reset();
    } catch (...) {
        // Without upkeep the log still works; archives are only kept longer.
    }
    return true;
}

bool CYNX2Logger::isUpkeepRunning() const
{
    return mUpkeep && mUpkeep->load();
}

void CYNX2Logger::setLogFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(sCreateMutex);
    if (!sInstance)
        sLogFile = path;
}
