#include "CYNX2NetSender.h"

#include "CYNX2Settings.h"
#include "CZQSystemPropertyX.h"
#include "CZQSystemRoot.h"

#include <mutex>
#include <new>

CYNX2NetIdentity CYNX2NetIdentity::current()
{
    // The OS name costs two runs of sw_vers and changes only with a restart
    // of the system, so it is taken once per process: once per system root,
    // which only tests change.
    static std::mutex lock;
    static bool known = false;
    static std::string knownRoot, osName;
    CYNX2NetIdentity identity;
    {
        std::lock_guard<std::mutex> guard(lock);
        const std::string root = CZQSystemRoot::root();
        if (!known || root != knownRoot) {
            osName = CZQSystemPropertyX::getOSName();
            knownRoot = root;
            known = true;
        }
        identity.osName = osName;
    }

    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        identity.computerID = settings->getComputerID();
        identity.agentID = settings->getAgentID();
        identity.agentVersion = settings->getAgentVersion();
    } catch (const std::bad_alloc &) {
        // No settings model: the request goes out without the identity and
        // the server refuses it, which the caller logs.
    }
    identity.localHostName = CZQSystemPropertyX::getLocalHostName();
    return identity;
}
