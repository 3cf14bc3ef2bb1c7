#pragma once
// A TCP/IPv4 address that a subclass names by host and service; resolved by
// `setupAddress`, the first result is used. Owns the resolver's results.
#include "CZQCommunicatorAddress.h"

#include <string>

class CZQNetworkCommunicatorAddress : public CZQCommunicatorAddress
{
public:
    ~CZQNetworkCommunicatorAddress() override;

    bool setupAddress() override;
    // 0, or the platform error number of the failed bind.
    int bindWith(int socket) override;
    virtual void getHostAndService(std::string &host, std::string &service) const = 0;

private:
    addrinfo *mResults = nullptr;
};
