#pragma once
// Serves one accepted connection for the listener that accepted it, on a
// short-lived thread of its own: `run` adopts the descriptor, calls
// `receiveActualData` once and, when that says the conversation is over,
// closes the connection and lets the listener forget it. Runs once.
#include "CZQCommunicator.h"

class CZQListener;

class CZQReceiver : public CZQCommunicator
{
public:
    CZQReceiver(int socket, CZQListener *listener);

    int run(void *context) override;
    // False when the conversation is over (the peer closed, a read failed).
    virtual bool receiveActualData() = 0;

protected:
    CZQListener *mListener;
    int mAccepted;
};
