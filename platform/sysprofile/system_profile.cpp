#include "system_profile.h"

#include <platform/volumes/mounted_volumes.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform::sysprofile {

namespace {

const mirn::errlog g_log("system profile");
constexpr size_t kMaxSourceBytes = 4 << 20;
constexpr size_t kMaxEntries = 4096;

// Several reports in a row ask the same sources: a missing one is worth one line.
void log_missing_once(const std::string &path)
{
    static std::mutex lock;
    static std::set<std::string> logged;
    {
        std::lock_guard<std::mutex> l(lock);
        if (logged.size() >= 256 || !logged.insert(path).second)
            return;
    }
    g_log.log(1, "cannot read " + path);
}

bool read_source(const std::string &absolute, std::string &text, bool log_missing = true)
{
    const std::string path = mirn::system_path(absolute);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (log_missing)
            log_missing_once(path);
        return false;
    }
    text.clear();
    char buffer[4096];
    while (text.size() < kMaxSourceBytes && in.read(buffer, sizeof buffer).gcount() > 0)
        text.append(buffer, static_cast<size_t>(in.gcount()));
    return true;
}

std::string trim(std::string text)
{
    ::trim(&text);
    return text;
}

std::string attribute(const std::string &absolute, bool log_missing = false)
{
    std::string text;
    if (!read_source(absolute, text, log_missing))
        return std::string();
    return trim(text.substr(0, text.find('\n')));
}

// Lines without their LF or CRLF ends.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    get_lines(text, out);
    return out;
}

// "key : value" lines, the first value of each key.
std::map<std::string, std::string> colon_fields(const std::string &text)
{
    std::map<std::string, std::string> fields;
    for (const std::string &line : lines_of(text)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            fields.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return fields;
}

void add(node &item, const char *key, const char *label, const std::string &value)
{
    if (!value.empty())
        item.children.push_back(node{key, label, value, {}, false});
}

node make_item(const std::string &name)
{
    node item;
    item.key = name;
    item.label = name;
    item.is_item = true;
    return item;
}

// Directory entries, sorted; nothing when the folder cannot be read.
std::vector<std::string> entries(const std::string &absolute)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(mirn::system_path(absolute), error), end;
         !error && it != end && names.size() < kMaxEntries; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string nice_size(unsigned long long bytes)
{
    static const char *units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1000 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1000;
        ++unit;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu bytes", bytes);
    else
        std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
    return text;
}

std::string os_release_name()
{
    std::string text;
    if (!read_source("/etc/os-release", text))
        return std::string();
    std::string pretty, name, version;
    for (const std::string &line : lines_of(text)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos || line[0] == '#')
            continue;
        std::string value = trim(line.substr(equals + 1));
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        const std::string key = line.substr(0, equals);
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION_ID")
            version = value;
    }
    if (!pretty.empty())
        return pretty;
    return version.empty() ? name : name + " " + version;
}

// The disk a block device name belongs to ("sda1" -> "sda"), through sysfs.
std::string disk_of(const std::string &device)
{
    std::error_code error;
    const std::filesystem::path link = mirn::system_path("/sys/class/block/" + device);
    std::filesystem::path target = std::filesystem::canonical(link, error);
    if (error)
        return device;
    if (std::filesystem::exists(target / "partition", error))
        target = target.parent_path();
    return target.filename().string();
}

std::string protocol_of(const std::string &disk)
{
    std::error_code error;
    std::string path = std::filesystem::canonical(mirn::system_path("/sys/block/" + disk), error).string();
    if (error)
        return std::string();
    // Only the part below the system root tells the bus.
    const std::string root = mirn::system_root();
    if (!root.empty() && path.rfind(root, 0) == 0)
        path = path.substr(root.size());
    if (path.find("/usb") != std::string::npos)
        return "USB";
    if (path.find("/ata") != std::string::npos)
        return "SATA";
    if (path.find("/nvme") != std::string::npos)
        return "PCI-Express";
    if (path.find("/virtio") != std::string::npos || path.find("/virtual/") != std::string::npos)
        return "Virtual Interface";
    return std::string();
}

std::string usb_speed(const std::string &megabits)
{
    if (megabits.empty())
        return std::string();
    return megabits + " Mb/s";
}

node usb_device(const std::string &name)
{
    const std::string dir = "/sys/bus/usb/devices/" + name + "/";
    std::string product = attribute(dir + "product");
    node item = make_item(product.empty() ? name : product);
    const std::string vendor = attribute(dir + "idVendor"), id = attribute(dir + "idProduct");
    add(item, "vendor_id", "Vendor ID", vendor.empty() ? std::string() : "0x" + vendor);
    add(item, "product_id", "Product ID", id.empty() ? std::string() : "0x" + id);
    add(item, "manufacturer", "Manufacturer", attribute(dir + "manufacturer"));
    add(item, "bcd_device", "Version", attribute(dir + "version"));
    add(item, "device_speed", "Speed", usb_speed(attribute(dir + "speed")));
    add(item, "location_id", "Location ID", name);
    return item;
}

// The parent of a USB device name: "1-1.2" -> "1-1", "1-1" -> "usb1".
std::string usb_parent(const std::string &name)
{
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        return name.substr(0, dot);
    const size_t dash = name.find('-');
    return dash == std::string::npos ? std::string() : "usb" + name.substr(0, dash);
}


std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // Control bytes have no place in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
                out += c;
        }
    }
    return out;
}

void render_item(const node &item, std::string &out)
{
    out += "<dict><key>_name</key><string>" + escape(item.key) + "</string>";
    std::vector<const node *> subitems;
    for (const node &child : item.children) {
        if (child.is_item)
            subitems.push_back(&child);
        else
            out += "<key>" + escape(child.key) + "</key><string>" + escape(child.value) + "</string>";
    }
    if (!subitems.empty()) {
        out += "<key>_items</key><array>";
        for (const node *sub : subitems)
            render_item(*sub, out);
        out += "</array>";
    }
    out += "</dict>";
}

void render_text(const node &item, int depth, std::string &out)
{
    const std::string indent(static_cast<size_t>(depth) * 2 + 4, ' ');
    out += indent + item.label + ":\n\n";
    bool values = false;
    for (const node &child : item.children)
        if (!child.is_item) {
            out += indent + "  " + child.label + ": " + child.value + "\n";
            values = true;
        }
    if (values)
        out += "\n";
    for (const node &child : item.children)
        if (child.is_item)
            render_text(child, depth + 1, out);
}

} // namespace

data_type hardware()
{
    data_type type{"SPHardwareDataType", "Hardware", {}};
    node item = make_item("hardware_overview");
    item.label = "Hardware Overview";
    add(item, "machine_name", "Model Name", attribute("/sys/class/dmi/id/product_family", true));
    add(item, "machine_model", "Model Identifier", attribute("/sys/class/dmi/id/product_name", true));
    add(item, "boot_rom_version", "Boot ROM Version", attribute("/sys/class/dmi/id/bios_version"));
    std::string cpuinfo;
    if (read_source("/proc/cpuinfo", cpuinfo)) {
        std::map<std::string, std::string> cpu = colon_fields(cpuinfo);
        add(item, "cpu_type", "Processor Name", cpu["model name"].empty() ? cpu["Processor"] : cpu["model name"]);
        double megahertz = std::atof(cpu["cpu MHz"].c_str());
        if (megahertz <= 0)
            megahertz = std::atof(attribute("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq").c_str()) / 1000;
        if (megahertz > 0) {
            char speed[64];
            std::snprintf(speed, sizeof speed, "%.2f GHz", megahertz / 1000);
            add(item, "current_processor_speed", "Processor Speed", speed);
        }
        int processors = 0;
        for (const std::string &line : lines_of(cpuinfo))
            if (line.rfind("processor", 0) == 0 && line.find(':') != std::string::npos)
                ++processors;
        if (processors > 0)
            add(item, "number_processors", "Total Number of Cores", std::to_string(processors));
    }
    std::string meminfo;
    if (read_source("/proc/meminfo", meminfo)) {
        char *end = nullptr;
        const std::string total = colon_fields(meminfo)["MemTotal"];
        const unsigned long long kib = std::strtoull(total.c_str(), &end, 10);
        if (kib > 0 && std::string(end) == " kB")
            add(item, "physical_memory", "Memory", nice_size(kib * 1024));
    }
    if (item.children.size() > 0)
        type.items.push_back(std::move(item));
    return type;
}

data_type software()
{
    data_type type{"SPSoftwareDataType", "Software", {}};
    node item = make_item("os_overview");
    item.label = "System Software Overview";
    add(item, "os_version", "System Version", os_release_name());
    const std::string kernel = attribute("/proc/sys/kernel/osrelease", true);
    add(item, "kernel_version", "Kernel Version", kernel.empty() ? kernel : "Linux " + kernel);
    std::string uptime;
    if (read_source("/proc/uptime", uptime)) {
        const long seconds = std::atol(uptime.c_str());
        if (seconds > 0) {
            char text[64];
            std::snprintf(text, sizeof text, "up %ld:%02ld:%02ld:%02ld", seconds / 86400, seconds / 3600 % 24,
                          seconds / 60 % 60, seconds % 60);
            add(item, "uptime", "Time since boot", text);
        }
    }
    if (item.children.size() > 0)
        type.items.push_back(std::move(item));
    return type;
}

bool memory_module(const std::string &s, node &module)
{
    if (s.size() < 0x15 || static_cast<unsigned char>(s[0]) != 17)
        return false;
    const size_t length = static_cast<unsigned char>(s[1]);
    if (length < 0x15 || length > s.size())
        return false;
    const auto word = [&](size_t at) { return unsigned(uint8_t(s[at])) | unsigned(uint8_t(s[at + 1])) << 8; };
    // Strings follow the formatted area, numbered from 1, each ended by NUL.
    const auto string_at = [&](unsigned index) {
        size_t at = length;
        for (unsigned i = 1; index != 0 && at < s.size(); ++i) {
            const size_t end = s.find('\0', at);
            if (end == std::string::npos || end == at)
                break;
            if (i == index)
                return trim(s.substr(at, end - at));
            at = end + 1;
        }
        return std::string();
    };
    const unsigned size = word(0x0C);
    std::string size_text;
    if (size == 0 || size == 0xFFFF)
        return false; // an empty slot, or one the firmware cannot size
    if (size == 0x7FFF) {
        if (length < 0x20)
            return false;
        const unsigned long long megabytes = (word(0x1C) | static_cast<unsigned long long>(word(0x1E)) << 16) & 0x7FFFFFFF;
        size_text = std::to_string(megabytes >= 1024 && megabytes % 1024 == 0 ? megabytes / 1024 : megabytes) +
                    (megabytes >= 1024 && megabytes % 1024 == 0 ? " GB" : " MB");
    } else if (size & 0x8000) {
        size_text = std::to_string(size & 0x7FFF) + " KB";
    } else {
        size_text = size % 1024 ? std::to_string(size) + " MB" : std::to_string(size / 1024) + " GB";
    }
    static const std::map<unsigned, const char *> types{
        {0x12, "DDR"},    {0x13, "DDR2"},   {0x18, "DDR3"},   {0x1A, "DDR4"},   {0x1B, "LPDDR"},
        {0x1C, "LPDDR2"}, {0x1D, "LPDDR3"}, {0x1E, "LPDDR4"}, {0x22, "DDR5"},   {0x23, "LPDDR5"},
        {0x0F, "SDRAM"},  {0x03, "DRAM"},   {0x07, "RAM"}};
    const std::string device = string_at(uint8_t(s[0x10])), bank = string_at(uint8_t(s[0x11]));
    module = make_item(bank.empty() ? (device.empty() ? "Memory Module" : device) : bank + "/" + device);
    add(module, "dimm_size", "Size", size_text);
    const auto type = types.find(uint8_t(s[0x12]));
    add(module, "dimm_type", "Type", type == types.end() ? std::string() : type->second);
    if (length >= 0x17 && word(0x15) != 0 && word(0x15) != 0xFFFF)
        add(module, "dimm_speed", "Speed", std::to_string(word(0x15)) + " MHz");
    if (length >= 0x1B)
        add(module, "dimm_manufacturer", "Manufacturer", string_at(uint8_t(s[0x17])));
    return true;
}

data_type memory()
{
    data_type type{"SPMemoryDataType", "Memory", {}};
    node overview = make_item("global_memory");
    overview.label = "Memory Slots";
    // The firmware's memory devices (readable by root) in table order, else
    // the memory the kernel manages as one module.
    std::vector<std::string> devices;
    for (const std::string &name : entries("/sys/firmware/dmi/entries"))
        if (name.rfind("17-", 0) == 0)
            devices.push_back(name);
    std::sort(devices.begin(), devices.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + 3) < std::atoi(b.c_str() + 3);
    });
    for (const std::string &name : devices) {
        std::string raw;
        node module;
        if (read_source("/sys/firmware/dmi/entries/" + name + "/raw", raw) && memory_module(raw, module))
            overview.children.push_back(std::move(module));
    }
    std::string meminfo;
    if (overview.children.empty() && read_source("/proc/meminfo", meminfo)) {
        char *end = nullptr;
        const std::string total = colon_fields(meminfo)["MemTotal"];
        const unsigned long long kib = std::strtoull(total.c_str(), &end, 10);
        if (kib > 0 && std::string(end) == " kB") {
            node module = make_item("System Memory");
            add(module, "dimm_size", "Size", nice_size(kib * 1024));
            overview.children.push_back(std::move(module));
        }
    }
    if (!overview.children.empty())
        type.items.push_back(std::move(overview));
    return type;
}

data_type network(const sources &from)
{
    data_type type{"SPNetworkDataType", "Network", {}};
    std::map<std::string, std::vector<std::string>> addresses;
    if (from.addresses)
        addresses = from.addresses();
    std::vector<std::pair<long, std::string>> interfaces;
    for (const std::string &name : entries("/sys/class/net"))
        interfaces.emplace_back(std::atol(attribute("/sys/class/net/" + name + "/ifindex").c_str()), name);
    std::sort(interfaces.begin(), interfaces.end());
    for (const auto &[index, name] : interfaces) {
        const std::string dir = "/sys/class/net/" + name + "/";
        const int kind = std::atoi(attribute(dir + "type").c_str());
        if (kind == 772) // the loopback
            continue;
        node item = make_item(name);
        add(item, "interface", "BSD Device Name", name);
        add(item, "type", "Type", kind == 1 ? "Ethernet" : std::string());
        const std::string mac = attribute(dir + "address");
        if (!mac.empty() && mac != "00:00:00:00:00:00")
            add(item, "MAC Address", "MAC Address", mac);
        const std::string speed = attribute(dir + "speed");
        char *end = nullptr;
        const long megabits = std::strtol(speed.c_str(), &end, 10);
        if (!speed.empty() && *end == '\0' && megabits > 0)
            add(item, "link_speed", "Link Speed", std::to_string(megabits) + " Mb/s");
        const auto found = addresses.find(name);
        if (found != addresses.end() && !found->second.empty()) {
            std::string joined;
            for (const std::string &address : found->second)
                joined += (joined.empty() ? "" : ", ") + address;
            add(item, "ip_address", "IPv4 Addresses", joined);
        }
        const std::string state = attribute(dir + "operstate");
        add(item, "state", "State", state);
        type.items.push_back(std::move(item));
    }
    return type;
}

data_type storage()
{
    data_type type{"SPStorageDataType", "Storage", {}};
    std::string table;
    if (!read_source("/proc/self/mountinfo", table))
        return type;
    std::set<std::string> seen;
    for (const std::string &line : lines_of(table)) {
        std::string mount_point, fs, source;
        if (!platform::volumes::parse_mountinfo_line(line, mount_point, fs, source))
            continue;
        if (source.rfind("/dev/", 0) != 0 || platform::volumes::is_pseudo(fs) ||
            platform::volumes::is_network(fs) || !seen.insert(source).second)
            continue; // only the first mount of a local block device
        const std::string device = source.substr(5);
        node item = make_item(mount_point == "/" ? "Root" : std::filesystem::path(mount_point).filename().string());
        add(item, "mount_point", "Mount Point", mount_point);
        add(item, "file_system", "File System", fs);
        uint64_t total = 0, free_bytes = 0;
        if (platform::volumes::file_system_size(mount_point, total, free_bytes)) {
            add(item, "size_in_bytes", "Capacity", nice_size(total));
            add(item, "free_space_in_bytes", "Available", nice_size(free_bytes));
        }
        add(item, "bsd_name", "BSD Name", device);
        const std::string disk = disk_of(device);
        node drive = make_item("physical_drive");
        drive.label = "Physical Drive";
        const std::string model = attribute("/sys/block/" + disk + "/device/model");
        add(drive, "device_name", "Device Name", model.empty() ? disk : model);
        add(drive, "protocol", "Protocol", protocol_of(disk));
        item.children.push_back(std::move(drive));
        type.items.push_back(std::move(item));
    }
    return type;
}

data_type displays(const sources &from)
{
    data_type type{"SPDisplaysDataType", "Graphics/Displays", {}};
    std::vector<platform::display::display_info> list;
    if (from.displays)
        list = from.displays();
    if (list.empty())
        return type;
    node screen = make_item("Display");
    for (const platform::display::display_info &d : list) {
        node item = make_item(d.output);
        char resolution[96];
        if (d.has_refresh)
            std::snprintf(resolution, sizeof resolution, "%d x %d @ %.2fHz", d.bounds.width, d.bounds.height,
                          d.refresh_rate);
        else
            std::snprintf(resolution, sizeof resolution, "%d x %d", d.bounds.width, d.bounds.height);
        add(item, "_spdisplays_resolution", "Resolution", resolution);
        add(item, "spdisplays_main", "Main Display", d.main ? "spdisplays_yes" : "spdisplays_no");
        add(item, "spdisplays_display_type", "Display Type", d.builtin ? "spdisplays_built-in" : std::string());
        add(item, "spdisplays_rotation", "Rotation", d.rotation ? std::to_string(d.rotation) : std::string());
        screen.children.push_back(std::move(item));
    }
    type.items.push_back(std::move(screen));
    return type;
}

data_type usb()
{
    data_type type{"SPUSBDataType", "USB", {}};
    // Devices only: interface entries carry a ":".
    std::vector<std::string> names;
    for (const std::string &name : entries("/sys/bus/usb/devices"))
        if (name.find(':') == std::string::npos)
            names.push_back(name);
    std::map<std::string, node> built;
    for (const std::string &name : names)
        built.emplace(name, usb_device(name));
    // Children join their parents deepest first, so a hub takes its devices
    // along; a device whose parent is not listed stands at the top.
    std::vector<std::string> order = names;
    std::sort(order.begin(), order.end(), [](const std::string &a, const std::string &b) {
        const auto depth = [](const std::string &n) { return std::count(n.begin(), n.end(), '.') + (n[0] != 'u'); };
        return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
    });
    std::set<std::string> nested;
    for (const std::string &name : order) {
        const auto parent = built.find(usb_parent(name));
        if (parent == built.end())
            continue;
        parent->second.children.insert(parent->second.children.begin(), std::move(built[name]));
        nested.insert(name);
    }
    for (const std::string &name : names)
        if (!nested.count(name)) {
            node &item = built[name];
            if (name.rfind("usb", 0) == 0) {
                item.key = "USB Bus " + name.substr(3);
                item.label = item.key;
            }
            type.items.push_back(std::move(item));
        }
    return type;
}

namespace {

// name -> version of the installed packages of the dpkg database.
std::map<std::string, std::string> installed_packages()
{
    std::map<std::string, std::string> packages;
    std::string text;
    if (!read_source("/var/lib/dpkg/status", text))
        return packages;
    std::string name, version, status;
    const auto flush = [&] {
        if (!name.empty() && ends_with(status, " installed"))
            packages[name] = version;
        name.clear();
        version.clear();
        status.clear();
    };
    for (const std::string &line : lines_of(text)) {
        if (line.empty())
            flush();
        else if (line.rfind("Package: ", 0) == 0)
            name = line.substr(9);
        else if (line.rfind("Version: ", 0) == 0)
            version = line.substr(9);
        else if (line.rfind("Status: ", 0) == 0)
            status = line.substr(8);
    }
    flush();
    return packages;
}

// The package owning each desktop entry, from the packages' file lists.
std::map<std::string, std::string> desktop_entry_owners()
{
    std::map<std::string, std::string> owners;
    for (const std::string &file : entries("/var/lib/dpkg/info")) {
        if (!ends_with(file, ".list"))
            continue;
        const std::string package = file.substr(0, std::min(file.find(':'), file.size() - 5));
        std::string list;
        if (!read_source("/var/lib/dpkg/info/" + file, list, false))
            continue;
        for (const std::string &path : lines_of(list))
            if (ends_with(path, ".desktop") && path.find("/applications/") != std::string::npos)
                owners.emplace(path, package);
    }
    return owners;
}

struct desktop_entry {
    bool application = false, hidden = false;
    std::string name, exec;
};

desktop_entry read_desktop_entry(const std::string &absolute)
{
    desktop_entry entry;
    std::string text;
    if (!read_source(absolute, text, false))
        return entry;
    bool main_group = false;
    for (const std::string &line : lines_of(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            main_group = line == "[Desktop Entry]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!main_group || equals == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
        if (key == "Type")
            entry.application = value == "Application";
        else if (key == "Name")
            entry.name = value;
        else if (key == "Hidden")
            entry.hidden = value == "true";
        else if (key == "Exec") {
            // The program: the first word, unquoted.
            if (!value.empty() && value[0] == '"')
                entry.exec = value.substr(1, value.find('"', 1) - 1);
            else
                entry.exec = value.substr(0, value.find_first_of(" \t"));
        }
    }
    return entry;
}

} // namespace

data_type applications()
{
    data_type type{"SPApplicationsDataType", "Applications", {}};
    const std::map<std::string, std::string> versions = installed_packages();
    const std::map<std::string, std::string> owners = desktop_entry_owners();
    std::string dirs;
    if (const char *env = std::getenv("XDG_DATA_DIRS"))
        dirs = env;
    if (dirs.empty())
        dirs = "/usr/local/share:/usr/share";
    std::set<std::string> folders_seen, ids_seen;
    std::istringstream parts(dirs);
    std::string folder;
    while (std::getline(parts, folder, ':')) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (folder.empty() || folder[0] != '/' || !folders_seen.insert(folder).second)
            continue;
        const std::string base = mirn::system_path(folder + "/applications");
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(base, error), end;
             !error && it != end && files.size() < kMaxEntries; it.increment(error)) {
            if (it.depth() > 8)
                it.disable_recursion_pending();
            else if (ends_with(it->path().filename().string(), ".desktop") && it->is_regular_file(error))
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path &file : files) {
            const std::string relative = file.lexically_relative(base).string();
            std::string id = relative;
            std::replace(id.begin(), id.end(), '/', '-');
            if (!ids_seen.insert(id).second)
                continue; // an earlier folder's entry of the same id wins
            const std::string path = folder + "/applications/" + relative;
            const desktop_entry entry = read_desktop_entry(path);
            if (!entry.application || entry.hidden || entry.name.empty())
                continue;
            node item = make_item(entry.name);
            const auto owner = owners.find(path);
            if (owner != owners.end()) {
                const auto version = versions.find(owner->second);
                add(item, "version", "Version", version == versions.end() ? std::string() : version->second);
                add(item, "obtained_from", "Obtained from", "Package " + owner->second);
            }
            add(item, "path", "Location", entry.exec);
            type.items.push_back(std::move(item));
        }
    }
    return type;
}

sources machine_sources()
{
    sources s;
    s.addresses = [] {
        std::map<std::string, std::vector<std::string>> out;
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0) {
            log_missing_once("the interface addresses");
            return out;
        }
        for (ifaddrs *e = list; e; e = e->ifa_next) {
            if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET || (e->ifa_flags & IFF_LOOPBACK))
                continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(e->ifa_addr)->sin_addr, text, sizeof text);
            out[e->ifa_name].push_back(text);
        }
        freeifaddrs(list);
        return out;
    };
    s.displays = [] {
        try {
            platform::display::connection c(nullptr);
            return c.displays(128);
        } catch (...) {
            // No X server to ask: the report has no displays.
            return std::vector<platform::display::display_info>();
        }
    };
    return s;
}

std::vector<data_type> mini_report(const sources &from)
{
    return {hardware(), software(), memory(), network(from), storage(), displays(from), usb(), applications()};
}

std::string to_xml(const std::vector<data_type> &report)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
                      "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<array>\n";
    for (const data_type &type : report) {
        out += "<dict><key>_dataType</key><string>" + type.name + "</string><key>_items</key><array>";
        for (const node &item : type.items)
            render_item(item, out);
        out += "</array></dict>\n";
    }
    return out + "</array>\n</plist>\n";
}

std::string to_text(const std::vector<data_type> &report)
{
    std::string out;
    for (const data_type &type : report) {
        if (type.items.empty())
            continue;
        out += type.title + ":\n\n";
        for (const node &item : type.items)
            render_text(item, 0, out);
    }
    return out;
}

} // namespace platform::sysprofile
