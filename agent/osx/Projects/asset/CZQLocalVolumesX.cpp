#include "CZQLocalVolumesX.h"

#include "AssetFiles.h"
#include "CZQMountInfoX.h"
#include "CZQSystemRoot.h"

#include <dirent.h>
#include <set>
#include <utility>

namespace {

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

std::vector<LocalVolume> CZQLocalVolumesX::localVolumes()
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
    std::vector<CZQMountEntry> mounts;
    CZQMountInfoX::read(mounts);
    for (const CZQMountEntry &mount : mounts) {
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
