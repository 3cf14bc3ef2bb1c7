#include "CYNX2BroadcasterAddress.h"

#include "CYNX2Settings.h"

std::string CYNX2BroadcasterAddress::getLocalPath() const
{
    return CYNX2Settings::getBroadcasterSocket();
}
