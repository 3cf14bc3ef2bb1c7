#include "CZQMachineProfileX.h"

#include "CYNX2Logger.h"
#include "CZQSystemPropertyX.h"
#include "CZQSystemRoot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>

namespace {

constexpr size_t kMaxSourceBytes = 4 << 20;
constexpr int kLoopbackType = 772; // ARPHRD_LOOPBACK
constexpr int kEtherType = 1;      // ARPHRD_ETHER

// A source that cannot be read is worth one line in the log, not one per
// report: the collector asks for several reports in a row.
void logMissingOnce(const std::string &path)
{
    static std::mutex lock;
    static std::set<std::string> logged;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!logged.insert(path).second || logged.size() > 256)
            return;
    }
    try {
        CYNX2Logger::getCYNX2Logger()->information("[MachineProfile] cannot read " + path);
    } catch (...) {
        // No log to write to: the report simply lacks the value.
    }
}

bool readSource(const std::string &absolute, std::string &text, bool logMissing = true)
{
    const std::string path = CZQSystemRoot::path(absolute);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (logMissing)
            logMissingOnce(path);
        return false;
    }
    text.clear();
    char buffer[4096];
    while (text.size() < kMaxSourceBytes && in.read(buffer, sizeof buffer).gcount() > 0)
        text.append(buffer, static_cast<size_t>(in.gcount()));
    return true;
}

std::string trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first line of a sysfs attribute, trimmed; "" when absent. Attributes
// a machine may simply not have (DMI in a container, a serial readable only
// by root) are logged once as well.
std::string attribute(const std::string &absolute, bool logMissing = true)
{
    std::string text;
    if (!readSource(absolute, text, logMissing))
        return std::string();
    return trim(text.substr(0, text.find('\n')));
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// "key<TAB>: value" lines; the first value of each key.
std::map<std::string, std::string> colonFields(const std::string &text)
{
    std::map<std::string, std::string> fields;
    for (const std::string &line : lines(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        fields.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return fields;
}

void setIfKnown(CZQPropertyListX &item, const std::string &key, const std::string &value)
{
    if (!value.empty())
        item.set(key, CZQPropertyListX::string(value));
}

CZQPropertyListX oneItem(CZQPropertyListX item)
{
    CZQPropertyListX items = CZQPropertyListX::array();
    // "_name" alone tells nothing; a reader that finds no item finds no value.
    if (item.entries().size() > 1)
        items.append(std::move(item));
    return items;
}

std::string wrap(const std::string &type, CZQPropertyListX items)
{
    CZQPropertyListX report = CZQPropertyListX::array();
    CZQPropertyListX &entry = report.append(CZQPropertyListX::dictionary());
    entry.set("_dataType", CZQPropertyListX::string(type));
    entry.set("_items", std::move(items));
    return report.toXML();
}

// Interfaces of /sys/class/net by ascending index (the order the kernel made them).
std::vector<std::string> netInterfaces()
{
    const std::string base = CZQSystemRoot::path("/sys/class/net/");
    std::vector<std::pair<long, std::string>> found;
    DIR *dir = ::opendir(base.c_str());
    if (!dir) {
        logMissingOnce(base);
        return {};
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || found.size() >= 4096)
            continue;
        found.emplace_back(std::atol(attribute("/sys/class/net/" + name + "/ifindex", false).c_str()), name);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto &entry : found)
        names.push_back(std::move(entry.second));
    return names;
}

struct Route
{
    std::string interface;
    uint32_t destination = 0; // as the kernel prints it: the address's bytes read as a host-order word
    uint32_t mask = 0;
};

bool hexWord(const std::string &text, uint32_t &value)
{
    if (text.size() != 8)
        return false;
    char *end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// The local IPv4 addresses of each interface: the kernel's "/32 host LOCAL"
// entries of /proc/net/fib_trie, each given to the interface of the most
// specific link route of /proc/net/route that holds it. An address no such
// route holds (the loopback's, say) belongs to no interface here.
std::map<std::string, std::vector<std::string>> interfaceAddresses()
{
    std::map<std::string, std::vector<std::string>> byInterface;
    std::string trie, routeTable;
    if (!readSource("/proc/net/fib_trie", trie) || !readSource("/proc/net/route", routeTable))
        return byInterface;

    std::vector<Route> routes;
    for (const std::string &line : lines(routeTable)) {
        std::istringstream fields(line);
        Route route;
        std::string destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> route.interface >> destination >> gateway >> flags >> refs >> use >> metric >> mask))
            continue;
        if (!hexWord(destination, route.destination) || !hexWord(mask, route.mask) || route.mask == 0)
            continue; // the header line, a default route or garbage
        routes.push_back(route);
    }

    std::vector<std::string> local;
    std::string current;
    for (const std::string &raw : lines(trie)) {
        const std::string line = trim(raw);
        if (line.rfind("|-- ", 0) == 0) {
            current = line.substr(4);
        } else if (line == "/32 host LOCAL" && !current.empty()) {
            if (std::find(local.begin(), local.end(), current) == local.end())
                local.push_back(current);
        }
    }
    for (const std::string &address : local) {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            continue;
        const Route *best = nullptr;
        for (const Route &route : routes) {
            if ((parsed.s_addr & route.mask) != route.destination)
                continue;
            if (!best || __builtin_popcount(route.mask) > __builtin_popcount(best->mask))
                best = &route;
        }
        if (best)
            byInterface[best->interface].push_back(address);
    }
    return byInterface;
}

// "aa:bb:cc:dd:ee:ff" when the text is one and not all zero.
bool isMAC(const std::string &text)
{
    unsigned int b[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    return (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) != 0;
}

const char *memoryTypeName(unsigned type)
{
    switch (type) {
    case 0x03: return "DRAM";
    case 0x07: return "RAM";
    case 0x0F: return "SDRAM";
    case 0x11: return "RDRAM";
    case 0x12: return "DDR";
    case 0x13: return "DDR2";
    case 0x14: return "DDR2 FB-DIMM";
    case 0x18: return "DDR3";
    case 0x1A: return "DDR4";
    case 0x1B: return "LPDDR";
    case 0x1C: return "LPDDR2";
    case 0x1D: return "LPDDR3";
    case 0x1E: return "LPDDR4";
    case 0x20: return "HBM";
    case 0x21: return "HBM2";
    case 0x22: return "DDR5";
    case 0x23: return "LPDDR5";
    default: return "";
    }
}

unsigned word(const std::string &s, size_t at) { return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8; }

uint32_t dword(const std::string &s, size_t at) { return word(s, at) | static_cast<uint32_t>(word(s, at + 2)) << 16; }

// String `index` (from 1) of a structure whose formatted area is `length` bytes.
std::string dmiString(const std::string &structure, size_t length, unsigned index)
{
    if (index == 0)
        return std::string();
    size_t at = length;
    for (unsigned i = 1; at < structure.size(); ++i) {
        const size_t end = structure.find('\0', at);
        if (end == std::string::npos || end == at)
            return std::string(); // unterminated, or the set's end
        if (i == index)
            return trim(structure.substr(at, end - at));
        at = end + 1;
    }
    return std::string();
}

} // namespace

bool CZQMachineProfileX::memoryModuleFromDMI(const std::string &s, CZQPropertyListX &module)
{
    if (s.size() < 0x15 || static_cast<unsigned char>(s[0]) != 17)
        return false;
    const size_t length = static_cast<unsigned char>(s[1]);
    if (length < 0x15 || length > s.size())
        return false;
    const unsigned size = word(s, 0x0C);
    if (size == 0 || size == 0xFFFF)
        return false; // an empty slot, or one the firmware cannot size
    std::string sizeText;
    if (size == 0x7FFF) {
        if (length < 0x20)
            return false;
        const uint32_t megabytes = dword(s, 0x1C) & 0x7FFFFFFF;
        sizeText = megabytes % 1024 ? std::to_string(megabytes) + " MB" : std::to_string(megabytes / 1024) + " GB";
    } else if (size & 0x8000) {
        sizeText = std::to_string(size & 0x7FFF) + " KB";
    } else {
        sizeText = size % 1024 ? std::to_string(size) + " MB" : std::to_string(size / 1024) + " GB";
    }
    const std::string device = dmiString(s, length, static_cast<unsigned char>(s[0x10]));
    const std::string bank = dmiString(s, length, static_cast<unsigned char>(s[0x11]));
    module = CZQPropertyListX::dictionary();
    setIfKnown(module, "_name", bank.empty() ? device : bank + "/" + device);
    module.set("dimm_size", CZQPropertyListX::string(sizeText));
    setIfKnown(module, "dimm_type", memoryTypeName(static_cast<unsigned char>(s[0x12])));
    if (length >= 0x17) {
        const unsigned speed = word(s, 0x15);
        if (speed != 0 && speed != 0xFFFF)
            module.set("dimm_speed", CZQPropertyListX::string(std::to_string(speed) + " MHz"));
    }
    return true;
}

namespace {

CZQPropertyListX hardwareItems()
{
    CZQPropertyListX item = CZQPropertyListX::dictionary();
    item.set("_name", CZQPropertyListX::string("hardware_overview"));
    setIfKnown(item, "machine_name", attribute("/sys/class/dmi/id/product_family"));
    setIfKnown(item, "machine_model", attribute("/sys/class/dmi/id/product_name"));
    setIfKnown(item, "serial_number", attribute("/sys/class/dmi/id/product_serial"));
    setIfKnown(item, "platform_UUID", attribute("/sys/class/dmi/id/product_uuid"));
    setIfKnown(item, "boot_rom_version", attribute("/sys/class/dmi/id/bios_version"));

    std::string cpuinfo;
    if (readSource("/proc/cpuinfo", cpuinfo)) {
        std::map<std::string, std::string> cpu = colonFields(cpuinfo);
        // x86 names the model; other architectures name the processor or the machine.
        std::string model = cpu["model name"];
        if (model.empty())
            model = cpu["Processor"].empty() ? cpu["cpu model"] : cpu["Processor"];
        setIfKnown(item, "cpu_type", model);
        int processors = 0;
        for (const std::string &line : lines(cpuinfo))
            if (line.rfind("processor", 0) == 0 && line.find(':') != std::string::npos)
                ++processors;
        if (processors > 0)
            item.set("number_processors", CZQPropertyListX::integer(processors));
        // The clock: what the kernel last measured, else the highest the
        // frequency driver allows.
        double megahertz = std::atof(cpu["cpu MHz"].c_str());
        if (megahertz <= 0)
            megahertz = std::atof(attribute("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", false).c_str()) / 1000.0;
        if (megahertz > 0) {
            char speed[64];
            std::snprintf(speed, sizeof speed, "%.2f GHz", megahertz / 1000.0);
            item.set("current_processor_speed", CZQPropertyListX::string(speed));
        }
    }
    return oneItem(std::move(item));
}

CZQPropertyListX softwareItems()
{
    CZQPropertyListX item = CZQPropertyListX::dictionary();
    item.set("_name", CZQPropertyListX::string("os_overview"));
    // The same names the daemon's requests and the operation log carry.
    setIfKnown(item, "local_host_name", CZQSystemPropertyX::getLocalHostName());
    setIfKnown(item, "os_version", CZQSystemPropertyX::getOSName());
    const std::string kernel = attribute("/proc/sys/kernel/osrelease");
    if (!kernel.empty())
        item.set("kernel_version", CZQPropertyListX::string("Linux " + kernel));
    return oneItem(std::move(item));
}

CZQPropertyListX networkItems()
{
    CZQPropertyListX items = CZQPropertyListX::array();
    const std::map<std::string, std::vector<std::string>> addresses = interfaceAddresses();
    for (const std::string &name : netInterfaces()) {
        const std::string folder = "/sys/class/net/" + name + "/";
        const int type = std::atoi(attribute(folder + "type", false).c_str());
        if (type == kLoopbackType)
            continue;
        CZQPropertyListX item = CZQPropertyListX::dictionary();
        item.set("_name", CZQPropertyListX::string(name));
        item.set("interface", CZQPropertyListX::string(name));
        if (type == kEtherType) {
            item.set("hardware", CZQPropertyListX::string("Ethernet"));
            item.set("type", CZQPropertyListX::string("Ethernet"));
        }
        const auto found = addresses.find(name);
        if (found != addresses.end()) {
            CZQPropertyListX &list = item.set("ip_address", CZQPropertyListX::array());
            for (const std::string &address : found->second)
                list.append(CZQPropertyListX::string(address));
        }
        const std::string mac = attribute(folder + "address", false);
        if (isMAC(mac))
            item.set("Ethernet", CZQPropertyListX::dictionary()).set("MAC Address", CZQPropertyListX::string(mac));
        items.append(std::move(item));
    }
    return items;
}

CZQPropertyListX memoryItems()
{
    CZQPropertyListX modules = CZQPropertyListX::array();
    // The firmware's memory devices (readable by root), in table order.
    const std::string base = CZQSystemRoot::path("/sys/firmware/dmi/entries/");
    std::vector<std::string> entries;
    if (DIR *dir = ::opendir(base.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("17-", 0) == 0 && entries.size() < 1024)
                entries.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + 3) < std::atoi(b.c_str() + 3);
    });
    for (const std::string &entry : entries) {
        std::string raw;
        CZQPropertyListX module;
        if (readSource("/sys/firmware/dmi/entries/" + entry + "/raw", raw) && CZQMachineProfileX::memoryModuleFromDMI(raw, module))
            modules.append(std::move(module));
    }
    if (modules.size() == 0) {
        // No module table: the memory the kernel manages, as one module.
        std::string meminfo;
        if (readSource("/proc/meminfo", meminfo)) {
            std::string total = colonFields(meminfo)["MemTotal"];
            const size_t unit = total.find(" kB");
            char *end = nullptr;
            if (unit != std::string::npos && std::strtoull(total.c_str(), &end, 10) > 0 && end == total.c_str() + unit) {
                CZQPropertyListX module = CZQPropertyListX::dictionary();
                module.set("_name", CZQPropertyListX::string("System Memory"));
                module.set("dimm_size", CZQPropertyListX::string(total.substr(0, unit) + " KB"));
                modules.append(std::move(module));
            }
        }
    }
    CZQPropertyListX items = CZQPropertyListX::array();
    if (modules.size() > 0) {
        CZQPropertyListX &overview = items.append(CZQPropertyListX::dictionary());
        overview.set("_name", CZQPropertyListX::string("global_memory"));
        overview.set("_items", std::move(modules));
    }
    return items;
}

} // namespace

std::string CZQMachineProfileX::report(const std::string &type)
{
    if (type == CZQSystemPropertyX::HARDWARE_PROFILE)
        return wrap(type, hardwareItems());
    if (type == CZQSystemPropertyX::SOFTWARE_PROFILE)
        return wrap(type, softwareItems());
    if (type == CZQSystemPropertyX::NETWORK_PROFILE)
        return wrap(type, networkItems());
    if (type == CZQSystemPropertyX::MEMORY_PROFILE)
        return wrap(type, memoryItems());
    return std::string();
}
