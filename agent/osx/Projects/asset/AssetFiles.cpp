#include "AssetFiles.h"

#include <fstream>
#include <unistd.h>
#include <vector>

namespace asset_files {

std::string readText(const std::string &path, size_t limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string text;
    std::vector<char> buffer(4096);
    while (text.size() < limit && in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())).gcount() > 0)
        text.append(buffer.data(), static_cast<size_t>(in.gcount()));
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

std::string readLine(const std::string &path)
{
    std::string text = readText(path, 4096);
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos)
        text.resize(end);
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string linkTargetName(const std::string &path)
{
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    std::string text(target, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace asset_files
