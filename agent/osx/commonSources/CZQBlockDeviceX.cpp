#include "CZQBlockDeviceX.h"

#include "CZQSystemRoot.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string readAttribute(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const size_t end = text.find_last_not_of(" \t\r\n");
    text.resize(end == std::string::npos ? 0 : end + 1);
    const size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

bool exists(const std::string &path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::string parentOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string lastComponent(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string decodeLabel(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

std::string CZQBlockDeviceX::formatUSBNumber(const std::string &hex)
{
    if (hex.empty() || hex.size() > 8 || !std::all_of(hex.begin(), hex.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return std::string();
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(std::strtoul(hex.c_str(), nullptr, 16)));
    return text;
}

std::string CZQBlockDeviceX::busTypeOf(const std::string &devicePath)
{
    auto has = [&](const char *piece) { return devicePath.find(piece) != std::string::npos; };
    if (has("/usb"))
        return "USB";
    if (has("/virtual/") || has("/virtio") || has("/block/loop"))
        return "Virtual Interface";
    if (has("/ata"))
        return "SATA";
    if (has("/nvme"))
        return "PCI-Express";
    if (has("/pci"))
        return "PCI";
    return std::string();
}

bool CZQBlockDeviceX::describe(const std::string &name, CZQBlockDevice &device)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    const std::string path = resolved(CZQSystemRoot::path(CLASS_BLOCK) + name);
    if (path.empty())
        return false;
    device = CZQBlockDevice();
    device.name = name;
    device.devicePath = path;
    device.wholeDiskPath = exists(path + "/partition") ? parentOf(path) : path;
    device.wholeDisk = lastComponent(device.wholeDiskPath);
    device.model = readAttribute(device.wholeDiskPath + "/device/model");
    device.busType = busTypeOf(path);
    device.optical = device.wholeDisk.compare(0, 2, "sr") == 0;
    for (std::string dir = parentOf(device.wholeDiskPath); !dir.empty() && dir.find("/devices") != std::string::npos;
         dir = parentOf(dir)) {
        if (!exists(dir + "/idVendor"))
            continue;
        device.usb = true;
        device.vendorId = formatUSBNumber(readAttribute(dir + "/idVendor"));
        device.productId = formatUSBNumber(readAttribute(dir + "/idProduct"));
        device.serial = readAttribute(dir + "/serial");
        device.manufacturer = readAttribute(dir + "/manufacturer");
        device.product = readAttribute(dir + "/product");
        break;
    }
    return true;
}

std::vector<std::string> CZQBlockDeviceX::listNames()
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(CZQSystemRoot::path(CLASS_BLOCK).c_str());
    if (!dir)
        return names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string CZQBlockDeviceX::nameOfDeviceNumber(unsigned major, unsigned minor)
{
    const std::string path =
        resolved(CZQSystemRoot::path(DEV_BLOCK) + std::to_string(major) + ":" + std::to_string(minor));
    return path.empty() ? std::string() : lastComponent(path);
}

std::string CZQBlockDeviceX::labelOf(const std::string &name)
{
    const std::string folder = CZQSystemRoot::path(BY_LABEL);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return std::string();
    std::string label;
    while (dirent *entry = ::readdir(dir)) {
        const std::string link = entry->d_name;
        if (link == "." || link == "..")
            continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink((folder + link).c_str(), target, sizeof target - 1);
        if (n > 0 && lastComponent(std::string(target, static_cast<size_t>(n))) == name) {
            label = decodeLabel(link);
            break;
        }
    }
    ::closedir(dir);
    return label;
}
