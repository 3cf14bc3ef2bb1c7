#include "CYNX2NetSender.h"

#include "CZQSystemPropertyX.h"

#include <mutex>

CYNX2NetIdentity CYNX2NetIdentity::current()
{
    // The OS name costs two runs of sw_vers and changes only with a restart
    // of the system, so it is taken once per process.
    static std::once_flag once;
    static std::string osName;
    std::call_once(once, [] { osName = CZQSystemPropertyX::getOSName(); });

    CYNX2NetIdentity identity;
    identity.osName = osName;
    identity.localHostName = CZQSystemPropertyX::getLocalHostName();
    return identity;
}
