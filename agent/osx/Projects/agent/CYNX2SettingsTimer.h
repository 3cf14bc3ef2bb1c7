#pragma once
// The settings timer: at every firing it asks the manager server whether new
// settings exist ("SETTINGINFO") and, when they do, fetches them
// ("SETTINGDATA"), has the settings model store and read them, and asks the
// daemon to restart its actions with the new values. A failed exchange
// changes nothing; the next firing tries again.
#include "CZQSecondTimer.h"

class CYNX2SettingsTimer : public CZQSecondTimer
{
public:
    static CYNX2SettingsTimer *newCYNX2SettingsTimer(int firstDelay, int interval);
    CYNX2SettingsTimer(int firstDelay, int interval);
    ~CYNX2SettingsTimer() override;

    // One exchange; always 0.
    int fireTask(int) override;

    // What a successful update calls: CYNX2Agent::notifyChangedSettings()
    // unless a test puts its own recorder here (null restores it).
    using Notify = void (*)();
    static void setNotifyForTesting(Notify notify);
};
