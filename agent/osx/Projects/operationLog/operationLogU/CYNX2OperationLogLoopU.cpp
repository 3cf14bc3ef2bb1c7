#include "CYNX2OperationLogLoopU.h"

#include "CYNX2ChildProcessX.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogPluginU.h"
#include "CYNX2OperationLogSaveTimerAction.h"
#include "CYNX2Settings.h"
#include "CYNX2SystemLogX.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CZQShareTime.h"
#include "CZQStartEndThread.h"
#include "CZQThreader.h"
#include "CZQUserAccountX.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<int64_t> sDevChkTimer{0};
std::atomic<const CZQClock *> sClock{nullptr};
std::atomic<bool> sStop{false};
std::mutex sSweepLock;
std::function<void()> sSweep;

int64_t now()
{
    const CZQClock *clock = sClock.load();
    return (clock ? *clock : CZQClock::system()).now();
}

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void sweep()
{
    std::function<void()> custom;
    {
        std::lock_guard<std::mutex> lock(sSweepLock);
        custom = sSweep;
    }
    if (custom)
        custom();
    else
        CYNX2SystemLogX::ejectStragfe();
}

void switchLogger(const CYNX2UserLoggerEntry &entry)
{
    const bool wanted = entry.wanted && entry.wanted();
    CZQStartEndThread *action = entry.action();
    const bool running = action->isStarted();
    if (wanted && !running) {
        action->start();
        info(entry.word);
    } else if (running && !wanted) {
        action->end();
    }
}

} // namespace

bool CYNX2OperationLogLoopU::ejectCheckDue(bool systemWanted, bool kavdel, int64_t current, int64_t timer)
{
    return (systemWanted && kavdel && current >= timer) || timer - current >= 31;
}

int64_t CYNX2OperationLogLoopU::timerWithoutCheck(bool kavdel, int64_t timer) { return kavdel ? timer : 0; }

int64_t CYNX2OperationLogLoopU::devChkTimer() { return sDevChkTimer.load(); }
void CYNX2OperationLogLoopU::setClock(const CZQClock *clock) { sClock = clock; }
void CYNX2OperationLogLoopU::setSweep(std::function<void()> custom)
{
    std::lock_guard<std::mutex> lock(sSweepLock);
    sSweep = std::move(custom);
}
void CYNX2OperationLogLoopU::requestStop() { sStop = true; }
void CYNX2OperationLogLoopU::resetForTesting()
{
    sDevChkTimer = 0;
    sStop = false;
    sClock = nullptr;
    setSweep(nullptr);
}

void CYNX2OperationLogLoopU::doLoggers()
{
    int32_t interval = -1;
    try {
        interval = CYNX2Settings::getCYNX2Settings()->getOperationLogSaveTimer();
    } catch (...) {
    }
    CYNX2OperationLogSaveTimerAction *saveTimer = CYNX2OperationLogSaveTimerAction::getCYNX2OperationLogSaveTimerAction();
    if (interval != saveTimer->getInterval()) {
        saveTimer->end();
        saveTimer->start();
        info("OperationLogSaveTimerAction");
    }
    for (const CYNX2UserLoggerEntry &entry : CYNX2UserLoggerRegistry::entries()) {
        switchLogger(entry);
        if (entry.slot != CYNX2UserLoggerSlot::System)
            continue;
        const bool kavdel = CYNX2OperationLogPluginU::isKavdel();
        const bool systemWanted = CYNX2OperationLogPluginU::isCollectSystemOperationLog();
        if (ejectCheckDue(systemWanted, kavdel, now(), sDevChkTimer.load())) {
            sweep();
            sDevChkTimer = now() + 30;
        } else {
            sDevChkTimer = timerWithoutCheck(kavdel, sDevChkTimer.load());
        }
    }
}

void CYNX2OperationLogLoopU::offLoggers()
{
    for (const CYNX2UserLoggerEntry &entry : CYNX2UserLoggerRegistry::entries()) {
        CZQStartEndThread *action = entry.action();
        if (action->isStarted())
            action->end();
        entry.destroy();
    }
    // Ended threads finish their step and one pause; wait for them, so that
    // none is left inside Xlib or libcups when the process exits after this.
    if (!CYNX2LoggerThreadLife::waitNone(std::chrono::seconds(5)))
        info("[OperationLogU] a logger thread did not end in time");
}

int CYNX2OperationLogLoopU::run(void *context)
{
    info("--------------------");
    info("A9320");
    while (!sStop) {
        if (!CYNX2OperationLogPluginU::isCollectOperationLog()) {
            info("[OperationLogU] Wait logging ON...");
            while (!sStop && !CYNX2OperationLogPluginU::isCollectOperationLog())
                CZQShareTime::shareNano(0);
            if (sStop)
                break;
        }
        CZQUserAccount account;
        CZQUserAccountX::byUid(getuid(), account);
        char line[1024];
        std::snprintf(line, sizeof line, "login User %s, Home Dir = %s", account.name.c_str(), account.home.c_str());
        info(line);
        CYNX2Settings::putLoginUserHome();
        auto looked = std::chrono::steady_clock::now();
        while (!sStop && CYNX2OperationLogPluginU::isCollectOperationLog()) {
            doLoggers();
            CZQShareTime::shareNano(0);
            // Another user's file in /tmp kept ours out until the daemon took
            // it away; then (or when anything took ours) ours goes back.
            if (const auto now = std::chrono::steady_clock::now(); now - looked >= std::chrono::seconds(2)) {
                looked = now;
                if (!CYNX2Settings::loginUserFileIsMine())
                    CYNX2Settings::putLoginUserHome();
            }
        }
        CYNX2ChildProcessX::terminateAll();
        offLoggers();
    }
    if (context)
        static_cast<CZQThreader *>(context)->stop();
    return 0;
}
