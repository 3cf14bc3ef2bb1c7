/*
 * Puts the directory named in VELMO_SYSTEM_ROOT in front of absolute paths: "/tmp/x/" and
 * "/etc/passwd" give "/tmp/x/etc/passwd".
 */
#include "CZQSystemRoot.h"

#include <cstdlib>

std::string CZQSystemRoot::root()
{
    const char *value = std::getenv("VELMO_SYSTEM_ROOT");
    if (!value)
        return std::string();
    std::string prefix(value);
    // A value of "/" shrinks to the empty prefix, so paths stay as written.
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix;
}

std::string CZQSystemRoot::path(const std::string &absolutePath)
{
    std::string result = root();
    if (!result.empty() && !absolutePath.empty() && absolutePath.front() != '/')
        result += '/';
    return result + absolutePath;
}
