#include "CYNX2ListenerAddress.h"

#include "CYNX2Settings.h"

std::string CYNX2ListenerAddress::getLocalPath() const
{
    return CYNX2Settings::getListenerSocket();
}
