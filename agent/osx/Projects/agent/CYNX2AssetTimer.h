#pragma once
// The asset timer: at each fired entry of the asset schedule it starts the
// collector VelmoMacAsset64 from the plug-in folder (recorded, so SIGTERM ends
// it; not waited for) and, once it started, stores the start time in
// runtime.conf. The collector writes its asset file itself.
#include "CYNX2DateTimer.h"

#include <string>

class CYNX2AssetTimer : public CYNX2DateTimer
{
public:
    static constexpr const char *ASSET_PLUGIN_FILE_NAME = "VelmoMacAsset64";
    static constexpr const char *RUNTIME_FILE = "runtime.conf";
    static constexpr const char *AGENT_RT_LASTASSET = "lastAssetTime";

    // A timer over `list`; with `AssetStartDelay` above 0 the list first gets
    // a once entry for now plus that many minutes (dropped by the next merge).
    static CYNX2AssetTimer *newCYNX2AssetTimer(TimerDateList &list);
    explicit CYNX2AssetTimer(TimerDateList &list);
    ~CYNX2AssetTimer() override;

    int fireTask(int type) override;

    // Replaces runtime.conf with <ynx2 ver="1.0" type="assetRunTime"> holding
    // `time` as lastAssetTime; false when it could not be written.
    static bool setLastAssetTime(const std::string &time);
    // lastAssetTime of runtime.conf, or "" when there is none to read.
    static std::string getLastAssetTime();
    static std::string runtimeFile();
};
