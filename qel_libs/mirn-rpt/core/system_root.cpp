#include "system_root.h"

#include <cstdlib>

#include <sys/auxv.h>

namespace mirn {

std::string system_root()
{
    // A set-id process runs with its caller's environment: the caller must
    // not move the files it uses.
    if (::getauxval(AT_SECURE) != 0)
        return {};
    const char *root = std::getenv("QEL_SYSTEM_ROOT");
    if (!root)
        return {};
    std::string prefix(root);
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix;
}

std::string system_path(std::string_view absolute_path)
{
    std::string result = system_root();
    if (!result.empty() && !absolute_path.empty() && absolute_path.front() != '/')
        result += '/';
    result += absolute_path;
    return result;
}

} // namespace mirn
