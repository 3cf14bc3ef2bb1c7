#pragma once
// The daemon's timer actions, by role. The login/logout action starts and
// ends them in the fixed order of their roles; the agent restarts some of
// them after new settings and on a wake from sleep.
//
// Joining: an action registers itself once, from its own source file, with a
// static registrar (the daemon and its tests link the whole daemon library, so
// such objects are always kept):
//
//     static CYNX2ActionRegistrar sRegistrar(CYNX2ActionRole::Send,
//         [] { return static_cast<CZQStartEndThread *>(CYNX2SendTimerAction::getCYNX2SendTimerAction()); });
//
// Contract:
// - The accessor returns the action's process-wide singleton (created on
//   first use), never null. It is called only when the action is started,
//   ended or asked whether it runs, always under `lock()`.
// - Every start and end of a registered action happens under `lock()`, one
//   process-wide lock, so no two of them overlap. An action's start() and
//   end() must not wait for another thread that itself starts or ends actions.
// - A role nobody registered is skipped wherever it would be started or ended.
// - One action per role; a later registration replaces the earlier one (a
//   null accessor leaves the role empty).
// - The asset action may also register how the time of its last collection is
//   read ("%04d-%02d-%02d %02d:%02d:%02d", local time; empty when none): the
//   wake-up check uses it.
#include <mutex>
#include <string>

class CZQStartEndThread;

enum class CYNX2ActionRole {
    Settings,
    Send,
    Updater,
    Asset,
    Delivery,
    OpeRObserv, // the root-side logger's watchdog
};

class CYNX2ActionRegistry
{
public:
    using Accessor = CZQStartEndThread *(*)();
    using LastRunReader = std::string (*)();

    static void registerAction(CYNX2ActionRole role, Accessor accessor, LastRunReader lastRun = nullptr);

    // The action of `role`, or null when none registered. Call under `lock()`.
    static CZQStartEndThread *find(CYNX2ActionRole role);
    // The last-run reader of `role`, or null.
    static LastRunReader lastRunReader(CYNX2ActionRole role);

    // The lock that serialises every start and end of an action. Recursive,
    // so an action's start() may itself look things up here.
    static std::recursive_mutex &lock();
};

struct CYNX2ActionRegistrar
{
    CYNX2ActionRegistrar(CYNX2ActionRole role, CYNX2ActionRegistry::Accessor accessor,
                         CYNX2ActionRegistry::LastRunReader lastRun = nullptr)
    {
        CYNX2ActionRegistry::registerAction(role, accessor, lastRun);
    }
};
