#include "CZQReceiver.h"

#include "CZQListener.h"
#include "CZQThreader.h"

#include <exception>

CZQReceiver::CZQReceiver(int socket, CZQListener *listener)
    : mListener(listener), mAccepted(socket)
{
}

int CZQReceiver::run(void *context)
{
    openCommunication(mAccepted);
    bool goesOn = false;
    // A receiver's failure ends its conversation, never the listener.
    try {
        goesOn = receiveActualData();
    } catch (const std::exception &e) {
        if (mListener)
            mListener->exceptionThrown(e.what());
    } catch (...) {
        if (mListener)
            mListener->exceptionThrown("unknown");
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
