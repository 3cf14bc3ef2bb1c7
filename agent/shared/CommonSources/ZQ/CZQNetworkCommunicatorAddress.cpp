#include "CZQNetworkCommunicatorAddress.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

CZQNetworkCommunicatorAddress::~CZQNetworkCommunicatorAddress()
{
    if (mResults)
        freeaddrinfo(mResults);
}

bool CZQNetworkCommunicatorAddress::setupAddress()
{
    std::string host, service;
    getHostAndService(host, service);
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *results = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &results) != 0 || !results)
        return false;
    if (mResults)
        freeaddrinfo(mResults);
    mResults = results;
    std::memset(&mAddress, 0, sizeof(mAddress));
    std::memcpy(&mAddress, results->ai_addr, std::min<size_t>(results->ai_addrlen, sizeof(mAddress)));
    mDescription = *results;
    mDescription.ai_addr = reinterpret_cast<sockaddr *>(&mAddress);
    mDescription.ai_canonname = nullptr;
    mDescription.ai_next = nullptr;
    return true;
}

int CZQNetworkCommunicatorAddress::bindWith(int socket)
{
    if (!mDescription.ai_addr)
        return EINVAL;
    return bind(socket, mDescription.ai_addr, mDescription.ai_addrlen) == 0 ? 0 : errno;
}
