#pragma once
// The connecting end of a conversation.
#include "CZQCommunicator.h"

class CZQSender : public CZQCommunicator
{
public:
    // Connects the open descriptor: 0, or 108. For a local socket the
    // listening side must also be root or our own user, else 108.
    virtual int connectTo(const CZQCommunicatorAddress &address);
};
