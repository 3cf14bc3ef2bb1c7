#include "system_root.h"

#include <cstdlib>

namespace mirn {

std::string system_root()
{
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
