#pragma once
// platform::sysconfig::dynamic_store: the network part of the system's
// dynamic configuration store, read by key, each value a dictionary.
//
// Backed by getifaddrs and <system root>/sys/class/net. Every interface
// but loopback is one network service whose id is the interface name,
// ordered by interface index. The keys answered:
//   "Setup:/Network/Global/IPv4"             {"ServiceOrder": [ids]}
//   "Setup:/Network/Service/<id>/Interface"  {"DeviceName", "Type" ("Ethernet",
//                                             "PPP", ...), "Hardware" ("Ethernet",
//                                             "AirPort"; missing when unknown),
//                                             "UserDefinedName"}
//   "State:/Network/Service/<id>/IPv4"       {"InterfaceName"} while it has an
//                                             IPv4 address
//   "State:/Network/Interface/<dev>/IPv4"    {"Addresses": [texts]}
//   "State:/Network/Interface/<dev>/Link"    {"Active": 0 or 1} (from operstate)
//   "State:/Network/Interface/<dev>/AirPort" {"Power Status": 0 or 1,
//                                             "SSID_STR": the network's name
//                                             while joined to one} for
//                                             wireless devices
// The network's name comes from the kernel (wifi_ssid) on a machine without
// a system root; under one it is never asked, so tests stay off the
// machine's interfaces. A wireless device the kernel names no network for
// is logged once per process.
// A session reads the interfaces once, when it is made; one session is used
// by one thread at a time.
#include <mirn-rpt/data/json_element.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::sysconfig {

class dynamic_store {
public:
    // Null when the interface list cannot be read.
    static std::unique_ptr<dynamic_store> create(const std::string &session_name);
    // False when the key holds nothing.
    bool copy_value(const std::string &key, qeljson::element &out) const;

    struct interface {
        std::string name;
        int index = 0;
        int arp_type = 1;  // /sys/class/net/<name>/type
        bool wireless = false;
        std::string operstate; // empty when unknown
        std::vector<std::string> ipv4;
    };
    // A store over a given interface list and the names of the networks
    // its joined wireless devices are on, by device (tests, and create()).
    explicit dynamic_store(std::vector<interface> interfaces, std::map<std::string, std::string> ssids = {});

private:
    const interface *find(const std::string &name) const;
    std::vector<interface> m_interfaces;
    std::map<std::string, std::string> m_ssids;
};

// The six bytes of every Ethernet-like interface's hardware address, as
// "%02X:%02X:%02X:%02X:%02X:%02X", by interface name (getifaddrs'
// link-level entries). Empty on failure.
std::map<std::string, std::string> hardware_addresses();

} // namespace platform::sysconfig
