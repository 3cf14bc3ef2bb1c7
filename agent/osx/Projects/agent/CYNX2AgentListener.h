#pragma once
// The daemon's agent socket: accepts the detector's login/logout messages
// and hands each connection to a CYNX2AgentReceiver.
#include "CZQListener.h"

class CYNX2AgentListener : public CZQListener
{
public:
    // Throws std::bad_alloc when the socket address cannot be set up (a path
    // longer than the socket limit).
    static CYNX2AgentListener *newCYNX2AgentListener();

    CZQReceiver *newReceiver(int socket) override;
    void peerRefused(uid_t uid) override;
    void exceptionThrown(const char *what) override;

private:
    explicit CYNX2AgentListener(CZQCommunicatorAddress *address);
};
