#pragma once
// The network report turned into IP-address and interface records. Services
// whose MAC address matches a named interface come first, then the other
// services with an address ("Unknown<n>" for the interface), then every
// interface in the order of the numbers so given (unmatched ones last).
#include "CYNX2SystemProfileParser.h"

class CYNX2XMLMaker;
class CZQNICInfoX;

class CYNX2NetworkProfileParser : public CYNX2SystemProfileParser
{
public:
    static constexpr const char *ASSET_IPADDRESSES = "ynx2_asset_ipaddresses";
    static constexpr const char *ASSET_IPADDRESSES_IPV4ADDRESS = "ipv4address";
    static constexpr const char *ASSET_IPADDRESSES_NIC_NAME = "nic_name";
    static constexpr const char *ASSET_NICS = "ynx2_asset_nics";
    static constexpr const char *ASSET_NICS_NAME = "name";
    static constexpr const char *ASSET_NICS_MACADDRESS = "macaddress";
    static constexpr const char *ASSET_NICS_SPEED = "speed";

    ~CYNX2NetworkProfileParser() override;
    // Always true.
    bool parseNetworkProfile(CZQNICInfoX &nics, CYNX2XMLMaker *maker);
};
