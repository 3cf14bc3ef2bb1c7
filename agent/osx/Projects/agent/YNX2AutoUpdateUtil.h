#pragma once
// Path helpers of the update procedure.
#include <string>

class YNX2AutoUpdateUtil
{
public:
    // `out` = base + "/" + name; with `baseIsFile`, the base up to and
    // including its last "/" followed by the name, or empty when the base
    // holds no "/". True when `out` is not empty.
    static bool makeSpecifiedPath(const std::string &base, const std::string &name, std::string &out,
                                  bool baseIsFile);
};
