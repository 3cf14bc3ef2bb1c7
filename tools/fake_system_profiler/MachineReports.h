#pragma once
// Reports of the machine the fake runs on, in the shape of the real tool's
// "-xml" output (one dictionary with "_dataType" and "_items" per type):
// hardware from /sys/class/dmi/id and /proc/cpuinfo, software from the host
// name and /etc/os-release, network from getifaddrs, memory from
// /proc/meminfo as one module. Keys the machine cannot tell are left out.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace machine_reports {

inline std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

inline std::string firstLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// "key: value" lines (cpuinfo, meminfo) or "KEY=value" (os-release); the first
// occurrence of each key.
inline std::map<std::string, std::string> keyValues(const std::string &path, char separator)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(separator);
        if (at == std::string::npos)
            continue;
        std::string key = line.substr(0, at), value = line.substr(at + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        const size_t first = value.find_first_not_of(" \t\"");
        const size_t last = value.find_last_not_of(" \t\"");
        value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        values.emplace(key, value);
    }
    return values;
}

inline std::string keyString(const std::string &key, const std::string &value)
{
    return "<key>" + escape(key) + "</key><string>" + escape(value) + "</string>";
}

inline std::string wrap(const std::string &type, const std::string &items)
{
    return "<dict><key>_dataType</key><string>" + type + "</string><key>_items</key><array>" + items +
           "</array></dict>";
}

inline std::string hardware()
{
    std::string item = keyString("_name", "hardware_overview");
    const std::string model = firstLine("/sys/class/dmi/id/product_name");
    if (!model.empty())
        item += keyString("machine_model", model);
    const std::string serial = firstLine("/sys/class/dmi/id/product_serial"); // root only
    if (!serial.empty())
        item += keyString("serial_number", serial);
    auto cpu = keyValues("/proc/cpuinfo", ':');
    if (!cpu["model name"].empty())
        item += keyString("cpu_type", cpu["model name"]);
    if (!cpu["cpu MHz"].empty()) {
        char speed[64];
        std::snprintf(speed, sizeof speed, "%.2f GHz", std::stod(cpu["cpu MHz"]) / 1000.0);
        item += keyString("current_processor_speed", speed);
    }
    return wrap("SPHardwareDataType", "<dict>" + item + "</dict>");
}

inline std::string software()
{
    std::string item = keyString("_name", "os_overview");
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0])
        item += keyString("local_host_name", host);
    auto release = keyValues("/etc/os-release", '=');
    if (!release["PRETTY_NAME"].empty())
        item += keyString("os_version", release["PRETTY_NAME"]);
    return wrap("SPSoftwareDataType", "<dict>" + item + "</dict>");
}

inline std::string network()
{
    std::string items;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return wrap("SPNetworkDataType", items);
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr, address, sizeof address);
        const std::string name = entry->ifa_name;
        std::string item = keyString("_name", name) + keyString("interface", name) +
                           "<key>ip_address</key><array><string>" + address + "</string></array>";
        const std::string mac = firstLine("/sys/class/net/" + name + "/address");
        if (!mac.empty())
            item += "<key>Ethernet</key><dict>" + keyString("MAC Address", mac) + "</dict>";
        items += "<dict>" + item + "</dict>";
    }
    freeifaddrs(list);
    return wrap("SPNetworkDataType", items);
}

inline std::string memory()
{
    auto info = keyValues("/proc/meminfo", ':');
    std::string total = info["MemTotal"]; // "16314512 kB"
    const size_t unit = total.find(" kB");
    if (unit != std::string::npos)
        total = total.substr(0, unit) + " KB";
    std::string module = keyString("_name", "DIMM0");
    if (!total.empty())
        module += keyString("dimm_size", total);
    module += keyString("dimm_type", "RAM");
    return wrap("SPMemoryDataType", "<dict>" + keyString("_name", "global_memory") + "<key>_items</key><array><dict>" +
                                        module + "</dict></array></dict>");
}

inline std::string report(const std::string &type)
{
    if (type == "SPHardwareDataType")
        return hardware();
    if (type == "SPSoftwareDataType")
        return software();
    if (type == "SPNetworkDataType")
        return network();
    if (type == "SPMemoryDataType")
        return memory();
    return std::string();
}

} // namespace machine_reports
