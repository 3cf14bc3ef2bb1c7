#include "CYNX2NetSender.h"

#if __has_include("CYNX2Settings.h") && __has_include("CZQSystemPropertyX.h")
#include "CYNX2Settings.h"
#include "CZQSystemPropertyX.h"
#define CYNX2_HAVE_SETTINGS 1
#endif

CYNX2NetIdentity CYNX2NetIdentity::current()
{
    CYNX2NetIdentity identity;
#ifdef CYNX2_HAVE_SETTINGS
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        identity.computerID = settings->getComputerID();
        identity.agentID = settings->getAgentID();
        identity.agentVersion = settings->getAgentVersion();
    } catch (...) {
    }
    identity.osName = CZQSystemPropertyX::getOSName();
    identity.localHostName = CZQSystemPropertyX::getLocalHostName();
#endif
    return identity;
}
