#pragma once
// What a socket endpoint needs to know about its address: the platform
// address to bind or connect to and a description of the socket to create.
// Both are zero until `setupAddress` has filled them.
#include <netdb.h>
#include <sys/socket.h>

class CZQCommunicatorAddress
{
public:
    CZQCommunicatorAddress();
    virtual ~CZQCommunicatorAddress();
    CZQCommunicatorAddress(const CZQCommunicatorAddress &) = delete;
    CZQCommunicatorAddress &operator=(const CZQCommunicatorAddress &) = delete;

    // Fills the address and the description; false when the address cannot be used.
    virtual bool setupAddress() = 0;
    // Binds `socket` to the address: 0, or an error code of the socket layer.
    virtual int bindWith(int socket) = 0;

    // Family, type, protocol, address and its length of the socket to make.
    const addrinfo &getDescription() const { return mDescription; }

protected:
    sockaddr_storage mAddress;
    addrinfo mDescription;
};
