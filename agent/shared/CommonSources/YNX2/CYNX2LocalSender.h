#pragma once
// Delivers one local message per connection: connect, send the whole buffer,
// close; no reply is read. All local sends of the process are serialised.
// The address (set up) and the buffer are borrowed for the send.
#include "CZQSender.h"

#include <mutex>

class CZQCommunicatorAddress;
class CZQIOBuffer;

class CYNX2LocalSender : public CZQSender
{
public:
    CYNX2LocalSender(CZQCommunicatorAddress &address, CZQIOBuffer &buffer);

    // 0 sent; 107 no socket; 108 not connected (or not to a trusted listener); 105 send failed.
    int run(void *context) override;

private:
    static std::mutex sMutex;
    CZQCommunicatorAddress &mAddress;
    CZQIOBuffer &mBuffer;
};
