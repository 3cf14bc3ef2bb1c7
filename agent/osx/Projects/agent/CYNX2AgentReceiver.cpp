#include "CYNX2AgentReceiver.h"

#include "CYNX2AgentLog.h"
#include "CYNX2LocalIOBuffer.h"
#include "CYNX2LoginMessage.h"
#include "CYNX2Settings.h"

#include <exception>

CYNX2AgentReceiver *CYNX2AgentReceiver::newCYNX2AgentReceiver(int socket, CZQListener *listener)
{
    return new CYNX2AgentReceiver(socket, listener);
}

CYNX2AgentReceiver::CYNX2AgentReceiver(int socket, CZQListener *listener) : CZQReceiver(socket, listener)
{
}

bool CYNX2AgentReceiver::receiveActualData()
{
    for (;;) {
        CYNX2LocalIOBuffer buffer;
        if (!receiveData(buffer))
            return false;
        std::string name;
        switch (CYNX2LoginMessage::parse(buffer, name)) {
        case CYNX2LoginMessage::Parsed::OtherKind:
            continue;
        case CYNX2LoginMessage::Parsed::Malformed:
            CYNX2AgentLog::error("[Agent] Dropped a login message whose name length does not match its body.");
            continue;
        case CYNX2LoginMessage::Parsed::User:
            break;
        }
        if (name == "root") {
            CYNX2AgentLog::fatal("[Agent] Can NOT use root user.");
            name.clear();
        }
        try {
            CYNX2Settings::getCYNX2Settings()->setUserName(name);
        } catch (const std::exception &) {
            CYNX2AgentLog::error("[Agent] Can not store the login user.");
        }
    }
}
