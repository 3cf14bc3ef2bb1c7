#include "CZQMountInfoX.h"

#include "CZQSystemRoot.h"

#include <fstream>
#include <sstream>

namespace {

std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

std::string CZQMountInfoX::path() { return CZQSystemRoot::path(MOUNT_INFO); }

std::vector<CZQMountEntry> CZQMountInfoX::parse(const std::string &text)
{
    std::vector<CZQMountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        CZQMountEntry entry;
        std::string devNumbers, root, mountPoint, options, field;
        if (!(fields >> entry.mountId >> entry.parentId >> devNumbers >> root >> mountPoint >> options))
            continue;
        // Optional fields end at "-"; then the type and the source.
        bool separated = false;
        while (fields >> field) {
            if (field == "-") {
                separated = true;
                break;
            }
        }
        std::string type, source;
        if (!separated || !(fields >> type >> source))
            continue;
        const size_t colon = devNumbers.find(':');
        if (colon == std::string::npos)
            continue;
        try {
            entry.major = static_cast<unsigned>(std::stoul(devNumbers.substr(0, colon)));
            entry.minor = static_cast<unsigned>(std::stoul(devNumbers.substr(colon + 1)));
        } catch (...) {
            continue;
        }
        entry.root = unescape(root);
        entry.mountPoint = unescape(mountPoint);
        entry.fsType = type;
        entry.source = unescape(source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool CZQMountInfoX::read(std::vector<CZQMountEntry> &entries)
{
    std::ifstream in(path(), std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    entries = parse(text.str());
    return true;
}

bool CZQMountInfoX::isNetworkFileSystem(const std::string &fsType)
{
    static const char *const kNetwork[] = {"nfs",   "nfs4",  "cifs",       "smb3",       "smbfs",
                                           "afpfs", "davfs", "fuse.sshfs", "fuse.davfs", "9p"};
    for (const char *name : kNetwork)
        if (fsType == name)
            return true;
    return false;
}
