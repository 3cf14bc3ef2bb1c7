#pragma once
// The daemon's agent socket, the settings model's listener path
// (/var/spool/VelmoMacAgent/socket/listner under the system root).
#include "CZQLocalCommunicatorAddress.h"

class CYNX2ListenerAddress : public CZQLocalCommunicatorAddress
{
public:
    std::string getLocalPath() const override;
};
