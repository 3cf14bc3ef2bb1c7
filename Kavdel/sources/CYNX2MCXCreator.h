#pragma once
// The two managed-preference documents a user record carries
// (dsAttrTypeStandard:MCXFlags and dsAttrTypeStandard:MCXSettings), and the
// preference file that 10.4 systems read from the user's own folder.
// Stateless; every operation is a class operation.
#include <optional>
#include <string>

class CYNX2MCXCreator
{
public:
    static constexpr const char *MCX_FLAGS = "dsAttrTypeStandard:MCXFlags";
    static constexpr const char *MCX_SETTINGS = "dsAttrTypeStandard:MCXSettings";
    static constexpr const char *MCX_PREFERENCE_FILE = "com.apple.MCX.plist";

    // The flags document for 1 (restrictions on) or 0 (off); none otherwise.
    static std::optional<std::string> createMCXFlagsXML(int on);
    // Saves the two states as the device-control settings document and gives
    // that document's text; none when it cannot be read back.
    static std::optional<std::string> createMCXSettingsXML(int cdDvd, int other);
    // Installs the agent's managed-preference file as
    // <home>/Library/Preferences/com.apple.MCX.plist of the user: through the
    // user's own Preferences folder (no link on the way, owned by the user),
    // written 0600 under a temporary name, given to the user, then renamed.
    // False when any of that is not possible; nothing is left half-written.
    static bool deployMCXPlist(const std::string &userName);
};
