#pragma once
// Platform services of the base library: the host name, loading a dynamic
// library, the platform name and the operating-system version. Reentrant;
// auto_lib's change of directory affects the whole process while it loads.
#include <map>
#include <string>

namespace mirn {

// "mac": peers and servers expect the platform name of the original system.
std::string platform();
// The version from <system root>/System/Library/CoreServices/
// SystemVersion.plist ("ProductVersion"), read afresh on each call; 10.15.7
// when there is no such file (every Linux machine), 10.4.0 when it exists
// but cannot be read or holds no version. Returns the patch number.
int os_version_osx(int &major, int &minor);
// "0x" and the lower-case hex of major*65536 + minor*256 + patch (each mod
// 256): 10.15.7 gives "0xa0f07".
std::string os_version_osx();

enum class system_version_file { found, missing, unreadable };
// The string entries of SystemVersion.plist's top-level dictionary
// ("ProductName", "ProductVersion", "ProductBuildVersion", ...), read afresh;
// `entries` is left alone unless the file is found and parses.
system_version_file read_system_version(std::map<std::string, std::string> &entries);

} // namespace mirn

namespace xstd {

// The host name cut at its first "."; throws mirn::exception "get_hostname".
void get_hostname(std::string &host, std::string &domain);

// A dynamic library loaded with every symbol bound at once and visible
// globally; unloaded by the destructor. Throws mirn::exception "auto_lib"
// after logging the loader's error.
class auto_lib {
public:
    auto_lib(const char *path, bool change_directory);
    ~auto_lib();
    auto_lib(const auto_lib &) = delete;
    auto_lib &operator=(const auto_lib &) = delete;
    void *handle() const { return m_handle; }

private:
    void *m_handle = nullptr;
};

} // namespace xstd

// Code that used Foundation objects from a thread without a pool wraps the
// call in one; there are no autorelease pools here, so it holds nothing.
class ScopedAutoReleasePool {
public:
    ScopedAutoReleasePool() = default;
    ~ScopedAutoReleasePool() = default;
    ScopedAutoReleasePool(const ScopedAutoReleasePool &) = delete;
    ScopedAutoReleasePool &operator=(const ScopedAutoReleasePool &) = delete;

private:
    [[maybe_unused]] void *m_pool = nullptr;
};
