#include "CYNX2NetSender.h"

#include "CZQSystemPropertyX.h"

CYNX2NetIdentity CYNX2NetIdentity::current()
{
    CYNX2NetIdentity identity;
    identity.osName = CZQSystemPropertyX::getOSName();
    identity.localHostName = CZQSystemPropertyX::getLocalHostName();
    return identity;
}
