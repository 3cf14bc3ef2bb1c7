#include "CZQReceiver.h"

#include "CZQListener.h"
#include "CZQThreader.h"

CZQReceiver::CZQReceiver(int socket, CZQListener *listener)
    : mListener(listener), mAccepted(socket)
{
}

int CZQReceiver::run(void *context)
{
    openCommunication(mAccepted);
    bool goesOn = false;
    try {
        goesOn = receiveActualData();
    } catch (...) {
        // A receiver's failure ends its conversation, never the listener.
    }
    if (!goesOn) {
        if (mListener)
            mListener->endReceiving(mAccepted);
        closeCommunication();
    }
    if (context)
        static_cast<CZQThreader *>(context)->stop();
    return 0;
}
