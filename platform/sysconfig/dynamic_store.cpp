#include "dynamic_store.h"
#include "wifi_ssid.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

namespace platform::sysconfig {

namespace {

std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

int read_int(const std::string &path, int fallback)
{
    const std::string text = read_line(path);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return std::stoi(text);
}

qeljson::element text(const std::string &s)
{
    qeljson::element e;
    e.make_string() = s;
    return e;
}

const std::string k_service = "Setup:/Network/Service/";
const std::string k_interface = "State:/Network/Interface/";
const std::string k_state_service = "State:/Network/Service/";

// "<prefix><middle><suffix>" -> middle.
bool middle_of(const std::string &key, const std::string &prefix, const std::string &suffix, std::string &middle)
{
    if (key.size() <= prefix.size() + suffix.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    middle = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    return middle.find('/') == std::string::npos;
}

} // namespace

dynamic_store::dynamic_store(std::vector<interface> interfaces, std::map<std::string, std::string> ssids)
    : m_interfaces(std::move(interfaces)), m_ssids(std::move(ssids))
{
    std::stable_sort(m_interfaces.begin(), m_interfaces.end(),
                     [](const interface &a, const interface &b) { return a.index < b.index; });
}

std::unique_ptr<dynamic_store> dynamic_store::create(const std::string &)
{
    const std::string dir = mirn::system_path("/sys/class/net");
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return nullptr;
    std::vector<interface> list;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        interface i;
        i.name = e->d_name;
        const std::string base = dir + "/" + i.name;
        i.arp_type = read_int(base + "/type", 1);
        if (i.arp_type == ARPHRD_LOOPBACK)
            continue;
        i.index = read_int(base + "/ifindex", 1 << 20);
        struct stat st{};
        i.wireless = ::stat((base + "/wireless").c_str(), &st) == 0 || ::stat((base + "/phy80211").c_str(), &st) == 0;
        i.operstate = read_line(base + "/operstate");
        list.push_back(std::move(i));
    }
    ::closedir(d);
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) == 0) {
        for (ifaddrs *a = all; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
                continue;
            char buf[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, buf, sizeof buf);
            for (interface &i : list)
                if (i.name == a->ifa_name)
                    i.ipv4.emplace_back(buf);
        }
        ::freeifaddrs(all);
    }
    std::map<std::string, std::string> ssids;
    if (mirn::system_root().empty()) {
        static std::atomic<bool> logged{false};
        for (const interface &i : list) {
            if (!i.wireless || i.operstate != "up")
                continue;
            const std::string ssid = wifi_ssid(i.name, i.index);
            if (!ssid.empty())
                ssids[i.name] = ssid;
            else if (!logged.exchange(true))
                mirn::fmt_dbg("dynamic_store").fmt_verbose("no network name for %1% from the kernel", i.name);
        }
    }
    return std::make_unique<dynamic_store>(std::move(list), std::move(ssids));
}

const dynamic_store::interface *dynamic_store::find(const std::string &name) const
{
    for (const interface &i : m_interfaces)
        if (i.name == name)
            return &i;
    return nullptr;
}

bool dynamic_store::copy_value(const std::string &key, qeljson::element &out) const
{
    out = qeljson::element();
    out.make_object();
    std::string name;
    if (key == "Setup:/Network/Global/IPv4") {
        auto &order = out["ServiceOrder"].make_array();
        for (const interface &i : m_interfaces)
            order.push_back(text(i.name));
        return true;
    }
    if (middle_of(key, k_service, "/Interface", name)) {
        const interface *i = find(name);
        if (!i)
            return false;
        out["DeviceName"] = text(i->name);
        const bool ppp = i->arp_type == ARPHRD_PPP;
        out["Type"] = text(ppp ? "PPP" : "Ethernet");
        if (i->wireless) {
            out["Hardware"] = text("AirPort");
            out["UserDefinedName"] = text("Wi-Fi");
        } else if (i->arp_type == ARPHRD_ETHER) {
            out["Hardware"] = text("Ethernet");
            out["UserDefinedName"] = text("Ethernet");
        } else {
            out["UserDefinedName"] = text(i->name);
        }
        return true;
    }
    if (middle_of(key, k_state_service, "/IPv4", name)) {
        const interface *i = find(name);
        if (!i || i->ipv4.empty())
            return false;
        out["InterfaceName"] = text(i->name);
        return true;
    }
    if (middle_of(key, k_interface, "/IPv4", name)) {
        const interface *i = find(name);
        if (!i || i->ipv4.empty())
            return false;
        auto &addresses = out["Addresses"].make_array();
        for (const std::string &a : i->ipv4)
            addresses.push_back(text(a));
        return true;
    }
    if (middle_of(key, k_interface, "/Link", name)) {
        const interface *i = find(name);
        if (!i || i->operstate.empty())
            return false;
        out["Active"].make_number() = i->operstate == "up" ? 1 : 0;
        return true;
    }
    if (middle_of(key, k_interface, "/AirPort", name)) {
        const interface *i = find(name);
        if (!i || !i->wireless)
            return false;
        out["Power Status"].make_number() = i->operstate == "up" ? 1 : 0;
        const auto ssid = m_ssids.find(i->name);
        if (ssid != m_ssids.end() && !ssid->second.empty())
            out["SSID_STR"] = text(ssid->second);
        return true;
    }
    return false;
}

std::map<std::string, std::string> hardware_addresses()
{
    std::map<std::string, std::string> out;
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0)
        return out;
    for (ifaddrs *a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name)
            continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6)
            continue;
        char buf[18];
        std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        out[a->ifa_name] = buf;
    }
    ::freeifaddrs(all);
    return out;
}

} // namespace platform::sysconfig
