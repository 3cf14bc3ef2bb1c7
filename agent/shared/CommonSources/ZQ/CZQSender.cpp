#include "CZQSender.h"

#include "CZQCommunicatorAddress.h"
#include "CZQSocketResult.h"

#include <cerrno>
#include <sys/socket.h>

int CZQSender::connectTo(const CZQCommunicatorAddress &address)
{
    const addrinfo &d = address.getDescription();
    if (!d.ai_addr)
        return kZQSocketConnectFailed;
    int rc;
    do
        rc = connect(mSocket, d.ai_addr, d.ai_addrlen);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return kZQSocketConnectFailed;
    if (d.ai_family == AF_UNIX) {
        uid_t uid = 0;
        if (!getPeerUid(mSocket, uid) || !isTrustedUid(uid))
            return kZQSocketConnectFailed;
    }
    return kZQSocketOK;
}
