#include "CZQMachineProfileX.h"
#include "CZQSystemPropertyX.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <arpa/inet.h>

namespace {

// The string values of a report's first item, as the asset collector's
// lookups see them (numbers in their decimal text).
std::map<std::string, std::string> firstItem(const std::string &report)
{
    CZQPropertyListX items;
    int count = 0;
    std::map<std::string, std::string> values;
    if (!CZQSystemPropertyX::getSystemProfileBasics(report, items, count))
        return values;
    for (const auto &[key, value] : items.at(0)->entries())
        values[key] = value.text();
    return values;
}

// A route table line as the kernel prints it: the address bytes as a host-order word.
std::string hexWord(const char *address)
{
    in_addr parsed{};
    inet_pton(AF_INET, address, &parsed);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", parsed.s_addr);
    return text;
}

std::string routeLine(const char *interface, const char *destination, const char *mask)
{
    return std::string(interface) + "\t" + hexWord(destination) + "\t00000000\t0001\t0\t0\t0\t" + hexWord(mask) +
           "\t0\t0\t0\n";
}

void netInterface(const TempSystemRoot &root, const std::string &name, int index, int type, const char *address)
{
    const std::string dir = "/sys/class/net/" + name + "/";
    root.write(dir + "ifindex", std::to_string(index) + "\n");
    root.write(dir + "type", std::to_string(type) + "\n");
    if (address)
        root.write(dir + "address", std::string(address) + "\n");
}

// A memory device structure: formatted area of `length` bytes, then its strings.
std::string memoryDevice(size_t length, unsigned size, unsigned type, unsigned speed, uint32_t extended = 0,
                         const std::string &strings = std::string("DIMM0\0BANK 0\0\0", 14))
{
    std::string s(length, '\0');
    s[0] = 17;
    s[1] = static_cast<char>(length);
    auto put16 = [&](size_t at, unsigned v) {
        if (at + 1 < s.size()) {
            s[at] = static_cast<char>(v & 0xFF);
            s[at + 1] = static_cast<char>(v >> 8);
        }
    };
    put16(0x0C, size);
    if (0x11 < s.size()) {
        s[0x10] = 1; // device locator
        s[0x11] = 2; // bank locator
    }
    if (0x12 < s.size())
        s[0x12] = static_cast<char>(type);
    put16(0x15, speed);
    put16(0x1C, extended & 0xFFFF);
    put16(0x1E, extended >> 16);
    return s + strings;
}

} // namespace

TEST(CZQMachineProfileX, HardwareComesFromDMIAndTheProcessorTable)
{
    struct Case {
        const char *name;
        const char *cpuinfo;
        const char *maxFrequency; // kHz, null: no frequency driver
        const char *cpuType;      // null: left out
        const char *speed;        // null: left out
        const char *processors;
    };
    const Case cases[] = {
        {"x86", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8550U\ncpu MHz\t\t: 1992.000\n"
                "garbage without a separator\n\nprocessor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8550U\ncpu MHz\t\t: 800.1\n",
         nullptr, "Intel(R) Core(TM) i7-8550U", "1.99 GHz", "2"},
        {"arm with a frequency driver", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd08\n", "1800000", nullptr,
         "1.80 GHz", "1"},
        {"nothing known", "\n\n:::\n", nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        TempSystemRoot root;
        root.write("/sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
        root.write("/sys/class/dmi/id/product_serial", "PF0ABCDE \n");
        root.write("/proc/cpuinfo", c.cpuinfo);
        if (c.maxFrequency)
            root.write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", std::string(c.maxFrequency) + "\n");
        std::map<std::string, std::string> item =
            firstItem(CZQMachineProfileX::report(CZQSystemPropertyX::HARDWARE_PROFILE));
        EXPECT_EQ(item["machine_model"], "ThinkPad X1 Carbon") << c.name;
        EXPECT_EQ(item["serial_number"], "PF0ABCDE") << c.name;
        EXPECT_EQ(item.count("cpu_type"), c.cpuType ? 1u : 0u) << c.name;
        EXPECT_EQ(item["cpu_type"], c.cpuType ? c.cpuType : "") << c.name;
        EXPECT_EQ(item.count("current_processor_speed"), c.speed ? 1u : 0u) << c.name;
        EXPECT_EQ(item["current_processor_speed"], c.speed ? c.speed : "") << c.name;
        EXPECT_EQ(item["number_processors"], c.processors ? c.processors : "") << c.name;
    }
}

TEST(CZQMachineProfileX, AMachineThatTellsNothingGivesEmptyReports)
{
    TempSystemRoot root; // no /proc, no /sys
    for (const char *type : {CZQSystemPropertyX::HARDWARE_PROFILE, CZQSystemPropertyX::NETWORK_PROFILE,
                             CZQSystemPropertyX::MEMORY_PROFILE}) {
        const std::string report = CZQMachineProfileX::report(type);
        CZQPropertyListX parsed;
        ASSERT_TRUE(CZQPropertyListX::parse(report, parsed)) << type;
        EXPECT_EQ(parsed.at(0)->find("_dataType")->text(), type);
        EXPECT_EQ(parsed.at(0)->find("_items")->size(), 0u) << type;
    }
    EXPECT_EQ(CZQMachineProfileX::report("SPBogusDataType"), "");
    // The host name is the one every request carries.
    EXPECT_EQ(firstItem(CZQMachineProfileX::report(CZQSystemPropertyX::SOFTWARE_PROFILE))["local_host_name"],
              CZQSystemPropertyX::getLocalHostName());
}

TEST(CZQMachineProfileX, NetworkServicesAreTheInterfacesWithTheirKernelAddresses)
{
    TempSystemRoot root;
    netInterface(root, "lo", 1, 772, "00:00:00:00:00:00");
    netInterface(root, "wlan0", 3, 1, "AA:BB:CC:00:11:22");
    netInterface(root, "eth0", 2, 1, "52:54:00:12:34:56");
    netInterface(root, "tun0", 4, 65534, nullptr);
    root.write("/proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
                                      routeLine("eth0", "0.0.0.0", "0.0.0.0") + "eth0\tnot a route\n" +
                                      routeLine("eth0", "192.0.2.0", "255.255.255.0") +
                                      routeLine("tun0", "10.8.0.0", "255.255.0.0") +
                                      routeLine("eth0", "10.8.1.0", "255.255.255.0"));
    root.write("/proc/net/fib_trie", "Main:\n  +-- 0.0.0.0/0 3 0 5\n     |-- 0.0.0.0\n        /0 universe UNICAST\n"
                                     "     |-- 127.0.0.1\n        /32 host LOCAL\n"
                                     "     |-- 192.0.2.0\n        /24 link UNICAST\n"
                                     "     |-- 192.0.2.7\n        /32 host LOCAL\n"
                                     "     |-- 10.8.0.5\n        /32 host LOCAL\n"
                                     "     |-- 10.8.1.9\n        /32 host LOCAL\n"
                                     "     |-- not.an.address\n        /32 host LOCAL\n"
                                     "Local:\n     |-- 192.0.2.7\n        /32 host LOCAL\n");
    CZQPropertyListX items;
    int count = 0;
    ASSERT_TRUE(CZQSystemPropertyX::getSystemProfileBasics(
        CZQMachineProfileX::report(CZQSystemPropertyX::NETWORK_PROFILE), items, count));
    ASSERT_EQ(count, 3) << "lo is not a service";
    std::string address;
    EXPECT_TRUE(CZQSystemPropertyX::findIPAddress("eth0", items, count, address));
    EXPECT_EQ(address, "192.0.2.7");
    const CZQPropertyListX &eth0 = *items.at(0);
    EXPECT_EQ(eth0.find("interface")->text(), "eth0");
    ASSERT_EQ(eth0.find("ip_address")->size(), 2u) << "listed once, though the kernel shows it twice";
    EXPECT_EQ(eth0.find("ip_address")->at(1)->text(), "10.8.1.9") << "the most specific route decides";
    EXPECT_EQ(eth0.find("Ethernet")->find("MAC Address")->text(), "52:54:00:12:34:56");
    const CZQPropertyListX &wlan0 = *items.at(1);
    EXPECT_EQ(wlan0.find("_name")->text(), "wlan0");
    EXPECT_EQ(wlan0.find("ip_address"), nullptr);
    const CZQPropertyListX &tun0 = *items.at(2);
    EXPECT_EQ(tun0.find("ip_address")->at(0)->text(), "10.8.0.5");
    EXPECT_EQ(tun0.find("Ethernet"), nullptr);
}

TEST(CZQMachineProfileX, MemoryDevicesOfTheFirmwareBecomeModules)
{
    struct Case {
        const char *name;
        std::string structure;
        bool module;
        const char *moduleName, *size, *type, *speed; // null: left out
    };
    const std::string noStrings("\0\0", 2);
    const Case cases[] = {
        {"DDR4 module", memoryDevice(0x28, 16384, 0x1A, 3200), true, "BANK 0/DIMM0", "16 GB", "DDR4", "3200 MHz"},
        {"size in MB, unknown type", memoryDevice(0x28, 1536, 0x02, 0), true, "BANK 0/DIMM0", "1536 MB", nullptr, nullptr},
        {"size in KB", memoryDevice(0x28, 0x8000 | 512, 0x12, 400), true, "BANK 0/DIMM0", "512 KB", "DDR", "400 MHz"},
        {"extended size", memoryDevice(0x28, 0x7FFF, 0x22, 4800, 65536), true, "BANK 0/DIMM0", "64 GB", "DDR5", "4800 MHz"},
        {"old structure without speed", memoryDevice(0x15, 2048, 0x13, 0), true, "BANK 0/DIMM0", "2 GB", "DDR2", nullptr},
        {"no strings", memoryDevice(0x28, 4096, 0x18, 1600, 0, noStrings), true, nullptr, "4 GB", "DDR3", "1600 MHz"},
        {"unterminated strings", memoryDevice(0x28, 4096, 0x18, 1600, 0, "DIMM"), true, nullptr, "4 GB", "DDR3", "1600 MHz"},
        {"empty slot", memoryDevice(0x28, 0, 0x1A, 3200), false, nullptr, nullptr, nullptr, nullptr},
        {"unknown size", memoryDevice(0x28, 0xFFFF, 0x1A, 3200), false, nullptr, nullptr, nullptr, nullptr},
        {"extended size cut off", memoryDevice(0x1B, 0x7FFF, 0x1A, 3200), false, nullptr, nullptr, nullptr, nullptr},
        {"too short", memoryDevice(0x28, 4096, 0x1A, 3200).substr(0, 0x10), false, nullptr, nullptr, nullptr, nullptr},
        {"length beyond the bytes", std::string("\x11\x40\0\0", 4) + std::string(0x20, '\x01'), false, nullptr, nullptr,
         nullptr, nullptr},
        {"another structure", "\x10" + memoryDevice(0x28, 4096, 0x1A, 3200).substr(1), false, nullptr, nullptr, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        CZQPropertyListX module;
        ASSERT_EQ(CZQMachineProfileX::memoryModuleFromDMI(c.structure, module), c.module) << c.name;
        if (!c.module)
            continue;
        const std::pair<const char *, const char *> fields[] = {
            {"_name", c.moduleName}, {"dimm_size", c.size}, {"dimm_type", c.type}, {"dimm_speed", c.speed}};
        for (const auto &[key, expected] : fields) {
            const CZQPropertyListX *value = module.find(key);
            EXPECT_EQ(value != nullptr, expected != nullptr) << c.name << " " << key;
            if (value && expected) {
                EXPECT_EQ(value->text(), expected) << c.name << " " << key;
            }
        }
    }
}

TEST(CZQMachineProfileX, MemoryReportHoldsTheFirmwareModulesElseTheKernelTotal)
{
    auto modules = [] {
        CZQPropertyListX items;
        int count = 0;
        std::vector<std::string> sizes;
        if (CZQSystemPropertyX::getSystemProfileBasics(CZQMachineProfileX::report(CZQSystemPropertyX::MEMORY_PROFILE),
                                                       items, count))
            for (size_t i = 0; i < items.at(0)->find("_items")->size(); ++i)
                sizes.push_back(items.at(0)->find("_items")->at(i)->find("dimm_size")->text());
        return sizes;
    };
    TempSystemRoot root;
    root.write("/proc/meminfo", "MemTotal:       16314512 kB\nMemFree:  1 kB\n");
    EXPECT_EQ(modules(), std::vector<std::string>{"16314512 KB"});

    // Table order by the entry's instance number, not by name; an empty slot is no module.
    root.write("/sys/firmware/dmi/entries/17-10/raw", memoryDevice(0x28, 8192, 0x1A, 2666));
    root.write("/sys/firmware/dmi/entries/17-2/raw", memoryDevice(0x28, 4096, 0x1A, 2666));
    root.write("/sys/firmware/dmi/entries/17-3/raw", memoryDevice(0x28, 0, 0x1A, 2666));
    root.mkdir("/sys/firmware/dmi/entries/16-0");
    EXPECT_EQ(modules(), (std::vector<std::string>{"4 GB", "8 GB"}));

    root.write("/proc/meminfo", "MemTotal: lots\n");
    std::filesystem::remove_all(root.path("/sys/firmware"));
    EXPECT_TRUE(modules().empty()) << "a total that does not parse is no module";
}

TEST(CZQMachineProfileX, UnderARootWithoutTheToolTheMachineFilesThereAnswer)
{
    TempSystemRoot root;
    root.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 2400.0\n");
    std::string report;
    ASSERT_TRUE(CZQSystemPropertyX::readSystemProfile(CZQSystemPropertyX::HARDWARE_PROFILE, report));
    EXPECT_EQ(firstItem(report)["cpu_type"], "Test CPU");
    EXPECT_EQ(firstItem(report)["current_processor_speed"], "2.40 GHz");
    EXPECT_FALSE(CZQSystemPropertyX::readSystemProfile("SPBogusDataType", report));
}

TEST(CZQMachineProfileX, ThisMachinesOwnSources)
{
    ASSERT_EQ(std::getenv("VELMO_SYSTEM_ROOT"), nullptr);
    std::string report;
    ASSERT_TRUE(CZQSystemPropertyX::readSystemProfile(CZQSystemPropertyX::HARDWARE_PROFILE, report));
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model;
    while (model.empty() && std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            model = line.substr(line.find(':') + 2);
    if (!model.empty()) {
        EXPECT_EQ(firstItem(report)["cpu_type"], model);
    }

    ASSERT_TRUE(CZQSystemPropertyX::readSystemProfile(CZQSystemPropertyX::MEMORY_PROFILE, report));
    CZQPropertyListX items;
    int count = 0;
    ASSERT_TRUE(CZQSystemPropertyX::getSystemProfileBasics(report, items, count)) << "/proc/meminfo is always there";
    EXPECT_GT(items.at(0)->find("_items")->size(), 0u);

    ASSERT_TRUE(CZQSystemPropertyX::readSystemProfile(CZQSystemPropertyX::NETWORK_PROFILE, report));
    size_t interfaces = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/net")) {
        std::ifstream type(entry.path() / "type");
        int value = 0;
        if (type >> value && value != 772)
            ++interfaces;
    }
    CZQPropertyListX network;
    ASSERT_TRUE(CZQPropertyListX::parse(report, network));
    EXPECT_EQ(network.at(0)->find("_items")->size(), interfaces);
    // The address every request carries is among the network report's.
    const std::string current = CZQSystemPropertyX::getCurrentIP();
    if (!current.empty()) {
        EXPECT_NE(report.find("<string>" + current + "</string>"), std::string::npos) << current;
    }
}

TEST(CZQMachineProfileX, AMissingSourceIsLoggedOnceAcrossReports)
{
    TempSystemRoot root;
    root.mkdir("/var/log/VelmoMacAgent");
    root.write("/proc/meminfo", "MemTotal: 1024 kB\n");
    for (int i = 0; i < 3; ++i) {
        CZQMachineProfileX::report(CZQSystemPropertyX::HARDWARE_PROFILE);
        CZQMachineProfileX::report(CZQSystemPropertyX::MEMORY_PROFILE);
    }
    const std::string log = TempSystemRoot::read(root.path("/var/log/VelmoMacAgent/agent.log"));
    const std::string line = "[MachineProfile] cannot read " + root.path("/proc/cpuinfo");
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + line.size()), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot read " + root.path("/proc/meminfo")), std::string::npos) << "a source that is there";
}
