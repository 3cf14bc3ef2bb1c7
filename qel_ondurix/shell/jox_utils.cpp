#include "jox_utils.h"

#include <unistd.h>

#include <mutex>

namespace jox_utils {

namespace {

std::mutex g_mutex;
std::string g_install;

std::string executable_directory()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string text(path, size_t(n));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : text.substr(0, slash);
}

} // namespace

std::string get_path_install()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_install.empty() ? executable_directory() : g_install;
}

void set_path_install(const std::string &directory)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_install = directory;
}

} // namespace jox_utils
