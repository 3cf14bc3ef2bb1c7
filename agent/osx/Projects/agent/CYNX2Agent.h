#pragma once
// The agent daemon's singleton: initialisation, the agent loop that follows
// console logins and logouts, the reaction to new settings and the asset
// collection after a wake from sleep.
//
// Threads: the agent loop runs on its own thread (run() never returns). The
// listener and detector threads feed it the login user through the settings
// model. A SIGUSR1 only records the wake-up (`noteWakeup`, safe in a signal
// handler); the loop handles it at its next 200 ms step on its own thread.
// Starts, ends and restarts of timer actions all go through the login/logout
// action and its one lock.
#include "CYNX2LoginLogoutAction.h"
#include "CZQRunner.h"

#include <string>
#include <sys/types.h>
#include <vector>

class CYNX2Agent : public CZQRunner
{
public:
    static constexpr const char *SEPARATOR = "--------------------";
    static constexpr const char *BUILD_TAG = "A9320";
    static constexpr const char *KAVDEL = "Kavdel64";

    // Creates and initialises the singleton on first call, then starts the
    // root-side logger. Throws std::runtime_error when initialisation fails.
    static CYNX2Agent *getCYNX2Agent();
    static bool isOK();

    bool init();
    // The agent loop; never returns.
    int run(void *context) override;

    // Called by the settings action after new settings were stored.
    void notifyChangedSettings();
    // The wake-up check: restarts the asset action unless it already ran today.
    void setWakeupAssetTimer() const;

    // Records a SIGUSR1 from `senderPid`; async-signal-safe.
    static void noteWakeup(pid_t senderPid);

    // Today's collection already happened: `lastAssetTime` is not empty and
    // either shorter than 16 characters or of the given local date.
    static bool isAssetProcessedToday(const std::string &lastAssetTime, int year, int month, int day);
    // The device-control tool's arguments after its name.
    static std::vector<std::string> kavdelArguments(bool control, int cdDvd, int other);
    // Runs the device-control tool when the wanted device control differs
    // from the last one it applied; true when it was started.
    static bool applyDeviceControl();

private:
    CYNX2Agent() = default;
    // A wake-up noted since the last step: the sender line and the check.
    void handleWakeup();
    // One 200 ms step of either wait: children reaped, a wake-up handled.
    void step();

    CYNX2LoginLogoutAction mLoginLogoutAction;
};
