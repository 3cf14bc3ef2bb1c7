#pragma once
// Small helpers of the application: a map lookup that yields an address,
// and the start-up object the program's main function keeps for its run.
#include <map>
#include <string>

namespace xstd {

// The address of the key's value, or null when the key is absent.
inline const std::string *take_r(const std::map<std::string, std::string> &map, const std::string &key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}
inline std::string *take_r(std::map<std::string, std::string> &map, const std::string &key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace xstd

// The desktop toolkit needs no process-wide start-up object here; main
// keeps one all the same so its lifetime stays where the program expects it.
class CocoaInitializer {
public:
    CocoaInitializer() = default;
    ~CocoaInitializer() = default;
    CocoaInitializer(const CocoaInitializer &) = delete;
    CocoaInitializer &operator=(const CocoaInitializer &) = delete;
};
