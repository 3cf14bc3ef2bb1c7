#pragma once
// The user-side program's plug-in object (one per process): its run() makes
// the user's agent directory and the operation-log document, starts the
// supervision loop on a thread of its own and runs the main event loop.
#include "CYNX2OperationLogPlugin.h"

#include <memory>

class CYNX2PowerEventSource;
class CYNX2VolumeWatcher;

class CYNX2OperationLogPluginU : public CYNX2OperationLogPlugin
{
public:
    static constexpr int ERROR_USER_DIR = 300;
    static constexpr int ERROR_DOCUMENT = 301;

    static CYNX2OperationLogPluginU *getCYNX2OperationLogPluginU();
    ~CYNX2OperationLogPluginU() override;

    // 0 when the event loop returns, -1 when the start-up failed (logged).
    int run(void *) override;

    // Creates <home>/.VelmoMacAgent (0755); an existing entry counts.
    static bool makeUserDir();
    static bool isKavdel();
    static bool isCollectOperationLog();
    static bool isCollectSystemOperationLog();

    // Saves the document if it holds records (the program is ending).
    void saveUnsaved();

    // Tests run the start-up without the loops and then drive them.
    int startUp();

private:
    CYNX2OperationLogPluginU();
    std::unique_ptr<CYNX2PowerEventSource> mPower;
    std::unique_ptr<CYNX2VolumeWatcher> mVolumes;
};
