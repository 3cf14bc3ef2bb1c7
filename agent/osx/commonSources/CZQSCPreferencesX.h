#pragma once
// The system's network preferences as SystemConfiguration's preferences API
// presents them: a property-list tree addressed by "/"-separated paths, with
// links ("__LINK__") from a set's services to their shared entries.
//
// Backed by the preferences file
// "<root>/Library/Preferences/SystemConfiguration/preferences.plist".
// Read once by `open`; lookups on a closed or missing file find nothing.
#include "CZQPropertyListX.h"

#include <string>

class CZQSCPreferencesX
{
public:
    static constexpr const char *PREFERENCES_FILE = "/Library/Preferences/SystemConfiguration/preferences.plist";

    // `caller` names the program to the preferences service (kept for logs
    // and parity; the file backend does not use it).
    bool open(const std::string &caller);

    // The path of the active set ("/Sets/<id>"), empty when none.
    std::string currentSet() const;
    // The value at `path`, null when any part is missing. Links are not followed.
    const CZQPropertyListX *getValue(const std::string &path) const;
    // The target path of the link at `path`, empty when it is not a link.
    std::string getLink(const std::string &path) const;

private:
    bool mOpen = false;
    CZQPropertyListX mRoot;
};
