#include "CZQMountInfoX.h"

#include "AssetFiles.h"
#include "CZQSystemRoot.h"

#include <dirent.h>
#include <set>
#include <sstream>
#include <utility>

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// udev writes unsafe label characters as \xHH.
std::string unescapeHex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const std::string digits = text.substr(i + 2, 2);
            if (digits.size() == 2 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 16));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string lastComponent(const std::string &path)
{
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text == "/")
        return text;
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

std::vector<MountEntry> CZQMountInfoX::parseMounts(const std::string &text)
{
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options;
        if (!(fields >> id >> parent >> device >> root >> mountPoint >> options))
            continue;
        std::string field;
        bool separated = false;
        while (fields >> field)
            if (field == "-") {
                separated = true;
                break;
            }
        MountEntry entry;
        if (!separated || !(fields >> entry.fsType >> entry.source))
            continue;
        const size_t colon = device.find(':');
        if (colon == std::string::npos)
            continue;
        try {
            entry.major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
            entry.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
        } catch (...) {
            continue;
        }
        entry.mountPoint = unescapeOctal(mountPoint);
        entry.source = unescapeOctal(entry.source);
        mounts.push_back(entry);
    }
    return mounts;
}

std::vector<MountEntry> CZQMountInfoX::readMounts()
{
    return parseMounts(asset_files::readText(CZQSystemRoot::path("/proc/self/mountinfo")));
}

std::vector<LocalVolume> CZQMountInfoX::localVolumes()
{
    // Labels by the device's kernel name (the link target's last component).
    std::vector<std::pair<std::string, std::string>> labels;
    const std::string byLabel = CZQSystemRoot::path("/dev/disk/by-label/");
    if (DIR *dir = ::opendir(byLabel.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                labels.emplace_back(asset_files::linkTargetName(byLabel + name), unescapeHex(name));
        }
        ::closedir(dir);
    }

    std::vector<LocalVolume> volumes;
    std::set<std::pair<unsigned, unsigned>> seen;
    for (const MountEntry &mount : readMounts()) {
        // Block devices only: network shares, pseudo and memory file systems
        // have major 0 or no device node.
        if (mount.major == 0 || mount.source.rfind("/dev/", 0) != 0)
            continue;
        if (!seen.insert({mount.major, mount.minor}).second)
            continue;
        LocalVolume volume;
        volume.mountPoint = mount.mountPoint;
        volume.fsType = mount.fsType;
        volume.realPath = CZQSystemRoot::path(mount.mountPoint);
        const std::string device = lastComponent(mount.source);
        for (const auto &[target, label] : labels)
            if (target == device) {
                volume.name = label;
                break;
            }
        if (volume.name.empty())
            volume.name = lastComponent(mount.mountPoint);
        volumes.push_back(volume);
    }
    return volumes;
}
