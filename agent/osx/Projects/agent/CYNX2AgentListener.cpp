#include "CYNX2AgentListener.h"

#include "CYNX2AgentLog.h"
#include "CYNX2AgentReceiver.h"
#include "CYNX2ListenerAddress.h"

#include <memory>
#include <new>

CYNX2AgentListener *CYNX2AgentListener::newCYNX2AgentListener()
{
    auto address = std::make_unique<CYNX2ListenerAddress>();
    if (!address->setupAddress())
        throw std::bad_alloc();
    return new CYNX2AgentListener(address.release());
}

CYNX2AgentListener::CYNX2AgentListener(CZQCommunicatorAddress *address) : CZQListener(address)
{
}

CZQReceiver *CYNX2AgentListener::newReceiver(int socket)
{
    return CYNX2AgentReceiver::newCYNX2AgentReceiver(socket, this);
}

void CYNX2AgentListener::peerRefused(uid_t uid)
{
    CYNX2AgentLog::error("[Agent] Refused a message from uid " + std::to_string(uid) + ".");
}

void CYNX2AgentListener::exceptionThrown(const char *what)
{
    CYNX2AgentLog::error(std::string("[Agent] Exception thrown: ") + what);
}
