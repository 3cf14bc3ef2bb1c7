#pragma once
// Checks on the parts of a slash-separated path, for paths that come from
// outside and must not climb out of where they are resolved.
#include <string>

namespace mirn {

// Whether one of the path's parts is "..".
inline bool has_dotdot_component(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace mirn
