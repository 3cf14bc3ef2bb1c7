#include "CZQCommunicatorAddress.h"

#include <cstring>

CZQCommunicatorAddress::CZQCommunicatorAddress()
{
    std::memset(&mAddress, 0, sizeof(mAddress));
    std::memset(&mDescription, 0, sizeof(mDescription));
}

CZQCommunicatorAddress::~CZQCommunicatorAddress() = default;
