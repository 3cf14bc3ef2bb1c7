#include "YNX2AutoUpdateUtil.h"

bool YNX2AutoUpdateUtil::makeSpecifiedPath(const std::string &base, const std::string &name, std::string &out,
                                           bool baseIsFile)
{
    out.clear();
    if (!baseIsFile) {
        out = base + "/" + name;
    } else {
        const size_t slash = base.rfind('/');
        if (slash != std::string::npos)
            out = base.substr(0, slash + 1) + name;
    }
    return !out.empty();
}
