#pragma once
// What the daemon does with a downloaded update package: store it as
// update/updateData.zip, unpack it there, install the updater it carries
// (updateData/updater64) into the plug-in folder, and start that updater.
//
// Safe forms: the update and plug-in folders must pass CYNX2TrustedFolder;
// the unpacked updater's code signature is checked in the update folder before
// it is copied anywhere or made executable, and the installed copy again
// before it starts. A copy that fails is deleted and never run. The updater is
// started from an argument vector (its name only, no arguments), not recorded
// among the children SIGTERM ends and not waited for.
#include <cstdint>
#include <string>

class CYNX2UpdaterMan
{
public:
    static constexpr const char *UPDATER_DATA_FILE_NAME = "updateData.zip";
    static constexpr const char *UPDATER_DATA_DIR_NAME = "updateData";
    static constexpr const char *UPDATER_PLUGIN_FILE_NAME = "updater64";

    static void saveNewData(const char *bytes, int64_t length);
    static void launchUpdater();
    // Nothing to prepare on this system; the agent calls it once at start-up.
    static void setTrigger();
};
