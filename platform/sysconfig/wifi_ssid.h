#pragma once
// The name (SSID) of the Wi-Fi network a wireless interface is joined to,
// asked of the kernel: nl80211's interface record over generic netlink, and
// where that gives none the wireless extensions' SIOCGIWESSID.
//
// Guarantees: never throws; an interface that is not wireless, not joined,
// or a kernel that answers nothing gives "". Each query opens and closes
// its own socket and waits at most about a second, so any thread may call.
// The replies are parsed with every length checked against the buffer.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::sysconfig {

std::string wifi_ssid(const std::string &interface_name, int interface_index);

// The generic-netlink family id in a CTRL_CMD_GETFAMILY reply; 0 when the
// reply holds none.
uint16_t genl_family_id(const void *reply, size_t length);
// The SSID attribute in an nl80211 reply (messages of type `family`); ""
// when there is none.
std::string nl80211_ssid(const void *reply, size_t length, uint16_t family);

} // namespace platform::sysconfig
