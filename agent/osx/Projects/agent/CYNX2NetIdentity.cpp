#include "CYNX2NetSender.h"

#include "CYNX2Settings.h"
#include "CZQSystemPropertyX.h"

#include <mutex>
#include <new>

CYNX2NetIdentity CYNX2NetIdentity::current()
{
    // The OS name costs two runs of sw_vers and changes only with a restart
    // of the system, so it is taken once per process.
    static std::once_flag once;
    static std::string osName;
    std::call_once(once, [] { osName = CZQSystemPropertyX::getOSName(); });

    CYNX2NetIdentity identity;
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        identity.computerID = settings->getComputerID();
        identity.agentID = settings->getAgentID();
        identity.agentVersion = settings->getAgentVersion();
    } catch (const std::bad_alloc &) {
        // No settings model: the request goes out without the identity and
        // the server refuses it, which the caller logs.
    }
    identity.osName = osName;
    identity.localHostName = CZQSystemPropertyX::getLocalHostName();
    return identity;
}
