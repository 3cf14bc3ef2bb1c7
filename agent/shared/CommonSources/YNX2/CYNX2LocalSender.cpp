#include "CYNX2LocalSender.h"

#include "CZQIOBuffer.h"
#include "CZQSocketResult.h"

std::mutex CYNX2LocalSender::sMutex;

CYNX2LocalSender::CYNX2LocalSender(CZQCommunicatorAddress &address, CZQIOBuffer &buffer)
    : mAddress(address), mBuffer(buffer)
{
}

int CYNX2LocalSender::run(void *)
{
    std::lock_guard<std::mutex> guard(sMutex);
    const int rc = openCommunication(mAddress);
    if (rc != kZQSocketOK)
        return rc;
    if (connectTo(mAddress) != kZQSocketOK) {
        closeCommunication();
        return kZQSocketConnectFailed;
    }
    const auto &bytes = mBuffer.bytes();
    const bool sent = sendData(bytes.data(), static_cast<int64_t>(bytes.size()));
    closeCommunication();
    return sent ? kZQSocketOK : kZQSocketSendFailed;
}
