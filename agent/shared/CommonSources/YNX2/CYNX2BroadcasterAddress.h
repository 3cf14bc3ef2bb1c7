#pragma once
// The broadcaster socket path (/var/spool/VelmoMacAgent/socket/broadcaster).
// Nothing listens there; the daemon only clears a left-over file at start.
#include "CZQLocalCommunicatorAddress.h"

class CYNX2BroadcasterAddress : public CZQLocalCommunicatorAddress
{
public:
    std::string getLocalPath() const override;
};
