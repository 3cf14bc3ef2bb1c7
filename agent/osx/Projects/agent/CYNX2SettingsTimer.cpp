#include "CYNX2SettingsTimer.h"

#include "CYNX2Agent.h"
#include "CYNX2AgentLog.h"
#include "CYNX2NetSender.h"
#include "CYNX2Settings.h"

#include <new>

#include <atomic>

namespace {
constexpr int kRefused = 106;
std::atomic<CYNX2SettingsTimer::Notify> gNotify{nullptr};
} // namespace

void CYNX2SettingsTimer::setNotifyForTesting(Notify notify)
{
    gNotify = notify;
}

CYNX2SettingsTimer *CYNX2SettingsTimer::newCYNX2SettingsTimer(int firstDelay, int interval)
{
    return new CYNX2SettingsTimer(firstDelay, interval);
}

CYNX2SettingsTimer::CYNX2SettingsTimer(int firstDelay, int interval) : CZQSecondTimer(firstDelay, interval) {}

CYNX2SettingsTimer::~CYNX2SettingsTimer() = default;

int CYNX2SettingsTimer::fireTask(int)
{
    CYNX2AgentLog::information("[Agent] Confirm new settings to server.");
    CYNX2Settings *settings = nullptr;
    std::string url;
    try {
        settings = CYNX2Settings::getCYNX2Settings();
        settings->getServer(url);
    } catch (const std::bad_alloc &) {
        CYNX2AgentLog::error("[Agent] Can NOT confirm new settings by error(9996).");
        return 0;
    }

    const std::string infoType = "SETTINGINFO";
    CYNX2NetSender info(url, infoType, nullptr, 0);
    const int result = info.run(nullptr);
    if (result == kRefused) {
        CYNX2AgentLog::information("[Agent] No new settings.");
        return 0;
    }
    if (result != 0) {
        CYNX2AgentLog::error("[Agent] Can NOT confirm new settings by error(" + std::to_string(result) + ").");
        return 0;
    }
    CYNX2AgentLog::information("[Agent] Exist new settings.");

    const std::string dataType = "SETTINGDATA";
    CYNX2NetSender data(url, dataType, nullptr, 0);
    const int dataResult = data.run(nullptr);
    if (dataResult != 0) {
        CYNX2AgentLog::error("[Agent] Can NOT get new settings by error(" + std::to_string(dataResult) + ").");
        return 0;
    }
    // The model keeps the previous setting.conf unless the body parses: a
    // broken file would stop every agent program from starting again.
    const std::string &body = data.getReply();
    if (settings->updateSettings(body.data(), static_cast<long>(body.size()))) {
        if (Notify notify = gNotify.load())
            notify();
        else
            CYNX2Agent::getCYNX2Agent()->notifyChangedSettings();
    }
    CYNX2AgentLog::information("[Agent] Got new settings.");
    return 0;
}
