#include "CYNX2OperationLogLoop.h"

#include "CYNX2Logger.h"
#include "CYNX2OperationLogSaveTimerAction.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerX.h"
#include "CYNX2PowerEventSource.h"
#include "CYNX2RootLoggerRegistry.h"
#include "CYNX2Settings.h"
#include "CYNX2WakeNotice.h"
#include "CZQDateUtils.h"
#include "CZQSystemPropertyX.h"
#include "CZQThreader.h"
#include "YNX2SystemLogX.h"

#include <Poco/DOM/Element.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Never destroyed: a detached supervision thread may still report its end
// while the process exits.
std::mutex &gRunningLock = *new std::mutex;
std::condition_variable &gRunningChanged = *new std::condition_variable;
int gRunning = 0;

bool operationOn()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectOperationLog();
    } catch (...) {
        return false;
    }
}

bool systemOn()
{
    try {
        const CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        return settings->isCollectOperationLog() && settings->isCollectSystemOperationLog();
    } catch (...) {
        return false;
    }
}

bool agentOn()
{
    try {
        const CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        return settings->isCollectOperationLog() && settings->isCollectAgentOperationLog();
    } catch (...) {
        return false;
    }
}

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

// The root-side system logger: once per process, for the life of the
// process; its own thread, which no session's end stops.
void startSystemLogger()
{
    static std::unique_ptr<CYNX2PowerEventSource> source;
    if (source)
        return;
    source = CYNX2PowerEventSource::newLogindSource();
    source->start([](uint32_t kind) {
        if ((kind == YNX2SystemLogX::KIND_WAKE || kind == YNX2SystemLogX::KIND_SLEEP) && systemOn())
            info(kind == YNX2SystemLogX::KIND_WAKE ? "[OperationLogU] Got Wake" : "[OperationLogU] Got Sleep");
        CYNX2WakeNotice::onPowerReport(kind);
    });
}

void addUpdateSettingRecord()
{
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = CYNX2OperationLoggerX::getXMLMaker();
    if (!maker)
        return;
    const char *tag = "ynx2_operation_agents";
    Poco::XML::Element *record = maker->addXMLElement(tag, "command", "UPDATE_SETTING", nullptr);
    if (!record)
        return;
    maker->addXMLElement(tag, "collected", collected, record);
    maker->addXMLElement(tag, "utc_diftime", CZQDateUtils::getUtcDiftimeString(), record);
    maker->incliment_save();
}

} // namespace

void CYNX2OperationLogLoop::markStarted()
{
    std::lock_guard<std::mutex> lock(gRunningLock);
    ++gRunning;
}

bool CYNX2OperationLogLoop::waitForFinished(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(gRunningLock);
    return gRunningChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return gRunning == 0; });
}

void CYNX2OperationLogLoop::fitToSettings()
{
    if (CYNX2Settings::wasChanged() && agentOn())
        addUpdateSettingRecord();
    CYNX2OperationLogSaveTimerAction *saveTimer = CYNX2OperationLogSaveTimerAction::getCYNX2OperationLogSaveTimerAction();
    int32_t interval = -1;
    try {
        interval = CYNX2Settings::getCYNX2Settings()->getOperationLogSaveTimer();
    } catch (...) {
    }
    if (interval != saveTimer->getInterval()) {
        saveTimer->end();
        saveTimer->start();
    }
    for (const CYNX2RootLoggerEntry &entry : CYNX2RootLoggerRegistry::entries()) {
        CZQStartEndThread *action = entry.action();
        const bool wanted = entry.wanted && entry.wanted();
        if (wanted != action->isStarted()) {
            if (wanted)
                action->start();
            else
                action->end();
        }
    }
    startSystemLogger();
}

void CYNX2OperationLogLoop::offLoggers()
{
    for (const CYNX2RootLoggerEntry &entry : CYNX2RootLoggerRegistry::entries())
        entry.destroy();
    CYNX2OperationLogSaveTimerAction *saveTimer = CYNX2OperationLogSaveTimerAction::getCYNX2OperationLogSaveTimerAction();
    saveTimer->end();
    delete saveTimer;
}

int CYNX2OperationLogLoop::run(void *context)
{
    auto *threader = static_cast<CZQThreader *>(context);
    while (!CZQSystemPropertyX::getLoginUserName().empty() && operationOn() && (!threader || threader->isContinue()))
        fitToSettings();
    offLoggers();
    if (threader)
        threader->stop();
    {
        std::lock_guard<std::mutex> lock(gRunningLock);
        --gRunning;
    }
    gRunningChanged.notify_all();
    return 0;
}
