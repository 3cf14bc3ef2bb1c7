#pragma once
// The update timer: at each fired entry of the update schedule it asks the
// manager server whether a package waits ("UPDATEINFO") and, when one does,
// fetches it ("UPDATEDATA"), has it stored, unpacked and its updater
// installed, and starts the updater. After the first downloaded package the
// timer asks no more in this process.
#include "CYNX2DateTimer.h"

#include <atomic>

class CYNX2UpdaterTimer : public CYNX2DateTimer
{
public:
    static constexpr const char *CONFIRM_NEW_UPDATER = "UPDATEINFO";
    static constexpr const char *REQUEST_NEW_UPDATER = "UPDATEDATA";

    static CYNX2UpdaterTimer *newCYNX2UpdaterTimer(TimerDateList &list);
    explicit CYNX2UpdaterTimer(TimerDateList &list);
    ~CYNX2UpdaterTimer() override;

    // One update check; always 0.
    int fireTask(int type) override;

    // Set once a package was downloaded; never cleared in a daemon run.
    static std::atomic<bool> updated;
};
