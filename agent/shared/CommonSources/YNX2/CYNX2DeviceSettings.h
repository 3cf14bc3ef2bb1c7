#pragma once
// The removable-media restrictions last applied by the device-control tool,
// kept as a managed-preferences property list in the agent's conf directory.
// The daemon compares it with new server settings and runs the tool only on
// a difference. All static; the file is the only state.
#include <string>

class CYNX2DeviceSettings
{
public:
    // Device states of "device_cd_dvd" and "device_other".
    enum { DCTL_R_W = 0, DCTL_R_ONLY = 1, DCTL_PROHIBITION = 2 };

    // The maker's reverse-domain prefix of the agent's launchd labels,
    // package receipts and this file's name: an installation setting.
    static constexpr const char *LAUNCHD_PREFIX = "com.velmo";
    static constexpr const char *SETTINGS_FILE_SUFFIX = ".ynx2.Kavdel.plist";
    static constexpr const char *MCX_FILE_NAME = "RestrainConfirm.plist";

    // Flag off: removes the saved file. On: replaces it with the layout for
    // the two states (written whole, then renamed into place). Failures are
    // not reported: the next comparison finds a difference and runs the tool.
    static void saveSettings(bool flag, int cdDvd, int other);
    // What the saved file says: (false, 0, 0) without a readable file; the
    // flag true and a state 0 where the file lacks the entry.
    static void getLatestSaved(bool &flag, int &cdDvd, int &other);

    static void getSettingsPath(std::string &path);
    static void getMCXPath(std::string &path);
};
