#include "CZQNICInfoX.h"

#include "AssetFiles.h"
#include "CZQSystemRoot.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <utility>

namespace {

constexpr int kLoopbackType = 772; // ARPHRD_LOOPBACK

// "aa:bb:cc:dd:ee:ff" as twelve lower-case digits; "" for anything else or
// an all-zero address.
std::string macFromSysfs(const std::string &text)
{
    unsigned int b[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return std::string();
    if (!(b[0] | b[1] | b[2] | b[3] | b[4] | b[5]))
        return std::string();
    char out[13];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return out;
}

} // namespace

void CZQNICInfoX::collectNICInfo()
{
    const std::string base = CZQSystemRoot::path("/sys/class/net/");
    DIR *dir = ::opendir(base.c_str());
    if (!dir)
        return;
    std::vector<std::pair<long, std::string>> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.emplace_back(std::atol(asset_files::readLine(base + name + "/ifindex").c_str()), name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto &[index, name] : names) {
        const std::string folder = base + name + "/";
        if (std::atoi(asset_files::readLine(folder + "type").c_str()) == kLoopbackType)
            continue;
        NICInfo info;
        info.macAddress = macFromSysfs(asset_files::readLine(folder + "address"));
        if (info.macAddress.empty())
            continue;
        info.name = asset_files::linkTargetName(folder + "device/driver");
        // A virtual interface has no controller to name it: its own name does.
        if (info.name.empty())
            info.name = name;
        // Mb/s; a link that is down or virtual reports -1 (or cannot be read).
        const std::string speed = asset_files::readLine(folder + "speed");
        char *end = nullptr;
        const long long megabits = std::strtoll(speed.c_str(), &end, 10);
        if (!speed.empty() && *end == '\0' && megabits >= 0)
            info.speed = std::to_string(megabits * 1000000LL);
        mList.push_back(info);
    }
}

void CZQNICInfoX::convertMACAddr(const std::string &input, int type, std::string &output)
{
    switch (type) {
    case AS_IS:
        output = input;
        return;
    case LOWER_CASE:
        output = input;
        for (char &c : output)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return;
    case COLON_SEPARATED:
    case COLON_SEPARATED_LOWER: {
        // Pairs of characters separated by ":", read until one does not fit.
        std::string digits;
        size_t p = 0;
        for (int pair = 0; pair < 6; ++pair) {
            if (pair > 0) {
                if (p >= input.size() || input[p] != ':')
                    break;
                ++p;
            }
            if (p >= input.size())
                break;
            digits += input[p++];
            if (p >= input.size())
                break;
            digits += input[p++];
        }
        if (type == COLON_SEPARATED_LOWER)
            for (char &c : digits)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        output = digits;
        return;
    }
    default:
        return;
    }
}

int CZQNICInfoX::findNICInfo(const std::string &macAddress, int type) const
{
    std::string converted;
    convertMACAddr(macAddress, type, converted);
    for (size_t i = 0; i < mList.size(); ++i)
        if (mList[i].macAddress == converted)
            return static_cast<int>(i);
    return -1;
}
