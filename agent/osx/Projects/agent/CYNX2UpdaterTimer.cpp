#include "CYNX2UpdaterTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2NetSender.h"
#include "CYNX2Settings.h"
#include "CYNX2UpdaterMan.h"

std::atomic<bool> CYNX2UpdaterTimer::updated{false};

CYNX2UpdaterTimer *CYNX2UpdaterTimer::newCYNX2UpdaterTimer(TimerDateList &list)
{
    return new CYNX2UpdaterTimer(list);
}

CYNX2UpdaterTimer::CYNX2UpdaterTimer(TimerDateList &list) : CYNX2DateTimer(list) {}

CYNX2UpdaterTimer::~CYNX2UpdaterTimer() = default;

int CYNX2UpdaterTimer::fireTask(int)
{
    CYNX2AgentLog::information("[Updater]\tufireTask");
    if (updated) {
        CYNX2AgentLog::information("[Updater]\tupdated==true ");
        return 0;
    }
    CYNX2AgentLog::information("[Updater] Confirm new data to server.");
    std::string url;
    try {
        CYNX2Settings::getCYNX2Settings()->getServer(url);
    } catch (...) {
        CYNX2AgentLog::information("[Updater] No new data to update.");
        return 0;
    }
    const std::string infoType = CONFIRM_NEW_UPDATER;
    CYNX2NetSenderForUpdater info(url, infoType, nullptr, 0);
    const int r1 = info.run(nullptr);
    CYNX2AgentLog::error("[Updater] CONFIRM_NEW_UPDATER returns " + std::to_string(r1) + ".");
    if (r1 != 0) {
        CYNX2AgentLog::information("[Updater] No new data to update.");
        return 0;
    }
    const std::string dataType = REQUEST_NEW_UPDATER;
    CYNX2NetSenderForUpdater data(url, dataType, nullptr, 0);
    const int r2 = data.run(nullptr);
    CYNX2AgentLog::error("[Updater] GET_NEW_UPDATER returns " + std::to_string(r2) + ".");
    if (r2 != 0)
        return 0;
    CYNX2AgentLog::information("[Updater] Downloaded new data.");
    const std::string &body = data.getReply();
    CYNX2UpdaterMan::saveNewData(body.data(), static_cast<int64_t>(body.size()));
    updated = true;
    CYNX2UpdaterMan::launchUpdater();
    return 0;
}
