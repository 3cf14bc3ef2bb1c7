#pragma once
// Reads login/logout messages from one connection of the agent socket until
// the peer closes, and stores each reported user as the settings' login user
// name ("root" is refused and stored as nobody). Messages of another category
// are skipped; one whose name length disagrees with its body is dropped.
#include "CZQReceiver.h"

class CYNX2AgentReceiver : public CZQReceiver
{
public:
    static CYNX2AgentReceiver *newCYNX2AgentReceiver(int socket, CZQListener *listener);

    // False once the connection is over.
    bool receiveActualData() override;

private:
    CYNX2AgentReceiver(int socket, CZQListener *listener);
};
