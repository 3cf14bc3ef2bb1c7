#include "CZQCommunicator.h"

#include "CZQCommunicatorAddress.h"
#include "CZQIOBuffer.h"
#include "CZQSocketResult.h"

#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

CZQCommunicator::~CZQCommunicator() = default;

ssize_t CZQCommunicator::doSend(const void *data, size_t length)
{
    return send(mSocket, data, length, MSG_NOSIGNAL);
}

ssize_t CZQCommunicator::doReceive(void *data, size_t length)
{
    return recv(mSocket, data, length, 0);
}

int CZQCommunicator::openCommunication(const CZQCommunicatorAddress &address)
{
    const addrinfo &d = address.getDescription();
    const int s = socket(d.ai_family, d.ai_socktype | SOCK_CLOEXEC, d.ai_protocol);
    if (s < 0)
        return kZQSocketCreateFailed;
    setOption(s);
    mSocket = s;
    return kZQSocketOK;
}

void CZQCommunicator::openCommunication(int socket)
{
    setOption(socket);
    mSocket = socket;
}

void CZQCommunicator::setOption(int socket)
{
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    timeval timeout{kIOTimeoutSeconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

void CZQCommunicator::closeCommunication()
{
    if (mSocket >= 0)
        close(mSocket);
    mSocket = -1;
}

bool CZQCommunicator::sendData(const void *data, int64_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    int64_t left = length;
    while (left > 0) {
        const ssize_t n = doSend(p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool CZQCommunicator::receiveData(void *data, int64_t length)
{
    auto *p = static_cast<uint8_t *>(data);
    int64_t left = length;
    while (left > 0) {
        const ssize_t n = doReceive(p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n == 0) {
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool CZQCommunicator::receiveData(std::vector<uint8_t> &data, int64_t length)
{
    if (length < 0)
        return false;
    try {
        data.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return receiveData(data.data(), length);
}

bool CZQCommunicator::receiveData(CZQIOBuffer &buffer)
{
    uint8_t *start = nullptr;
    int64_t length = 0;
    if (!buffer.getHeaderInfo(start, length) || !receiveData(start, length))
        return false;
    if (!buffer.getBodyInfo(start, length))
        return false;
    if (!start || length < 1)
        return true;
    return receiveData(start, length);
}

bool CZQCommunicator::getPeerUid(int socket, uid_t &uid)
{
    ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    uid = cred.uid;
    return true;
}

bool CZQCommunicator::isTrustedUid(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}
