#include "CZQStorageInfoX.h"

#include "AssetFiles.h"
#include "CZQSystemRoot.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>

std::string CZQStorageInfoX::protocolOf(const std::string &devicePath)
{
    if (devicePath.find("/usb") != std::string::npos)
        return "USB";
    if (devicePath.find("/ata") != std::string::npos)
        return "SATA";
    if (devicePath.find("/nvme") != std::string::npos)
        return "PCI-Express";
    if (devicePath.find("/virtual/block/loop") != std::string::npos || devicePath.find("/virtio") != std::string::npos)
        return "Virtual Interface";
    if (devicePath.find("/pci") != std::string::npos)
        return "PCI";
    return std::string();
}

void CZQStorageInfoX::collectStorageInfo()
{
    const std::string root = CZQSystemRoot::root();
    const std::string base = CZQSystemRoot::path("/sys/class/block/");
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(base.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());

    std::vector<StorageInfoEx> working;
    for (const std::string &name : names) {
        std::error_code error;
        std::filesystem::path device = std::filesystem::canonical(base + name, error);
        if (error)
            continue;
        // A partition's disk is its parent folder.
        if (std::filesystem::exists(device / "partition", error))
            device = device.parent_path();
        if (asset_files::readLine((device / "size").string()) == "0")
            continue;
        StorageInfoEx info;
        info.model = asset_files::readLine((device / "device" / "model").string());
        // Virtual and some flash disks name no model: the kernel's disk name stands in.
        if (info.model.empty())
            info.model = device.filename().string();
        std::string busPath = device.string();
        const std::filesystem::path hardware = std::filesystem::canonical(device / "device", error);
        if (!error)
            busPath = hardware.string();
        if (!root.empty() && busPath.rfind(root, 0) == 0)
            busPath = busPath.substr(root.size());
        info.busPath = busPath;
        info.protocol = protocolOf(device.string().substr(root.size() <= device.string().size() ? root.size() : 0));
        const bool known = std::any_of(working.begin(), working.end(), [&](const StorageInfoEx &other) {
            return other.model == info.model && other.protocol == info.protocol && other.busPath == info.busPath;
        });
        if (!known)
            working.push_back(info);
    }
    for (const StorageInfoEx &info : working)
        mList.push_back({info.model, info.protocol});
}
