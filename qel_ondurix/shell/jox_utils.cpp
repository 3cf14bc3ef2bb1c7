#include "jox_utils.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/lock_file.h>

#include <sys/stat.h>
#include <unistd.h>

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

std::string get_path_install(const std::string &name)
{
    return get_path_install() + "/" + name;
}

void set_path_install(const std::string &directory)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_install = directory;
}

std::string grant_lock_name()
{
    return mirn::system_path("/var/run/QelOndurix/grant_in_progress");
}

file_locker::file_locker(std::string lock_file_path) : m_path(std::move(lock_file_path)) {}

file_locker::~file_locker() = default;

void file_locker::inc()
{
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_count.load() == 0) {
        const size_t slash = m_path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            ::mkdir(m_path.substr(0, slash).c_str(), 0755);
        auto lock = std::make_unique<mirn::lock_file>(m_path);
        if (!lock->locked()) {
            mirn::errlog("jox_utils::file_locker::inc").log(0, mirn::format("failed to lock file %1%", m_path));
            throw mirn::exception::function("inc");
        }
        m_lock = std::move(lock);
    }
    ++m_count;
}

void file_locker::dec()
{
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_count.load() <= 0)
        return;
    if (--m_count == 0)
        m_lock.reset();
}

file_locker::file_locker_lock::file_locker_lock(file_locker &locker) : m_locker(locker)
{
    m_locker.inc();
}

file_locker::file_locker_lock::~file_locker_lock()
{
    m_locker.dec();
}

} // namespace jox_utils
