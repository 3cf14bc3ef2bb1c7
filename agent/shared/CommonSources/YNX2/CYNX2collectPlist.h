#pragma once
// One property-list value the asset collector reads: a file and the key path
// inside it, both from the server settings.
#include <string>

class CYNX2collectPlist
{
public:
    CYNX2collectPlist() = default;
    CYNX2collectPlist(const std::string &path, const std::string &key) : plistPath(path), plistKey(key) {}

    std::string plistPath;
    std::string plistKey;
};
