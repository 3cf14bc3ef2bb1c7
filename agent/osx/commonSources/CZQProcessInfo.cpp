#include "CZQProcessInfo.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace {

std::vector<int> allPids()
{
    std::vector<int> pids;
    DIR *dir = opendir("/proc");
    if (!dir)
        return pids;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0 && pid <= INT_MAX)
            pids.push_back(static_cast<int>(pid));
    }
    closedir(dir);
    return pids;
}

} // namespace

std::vector<_ProcrssInfo> CZQProcessInfo::getProcessList()
{
    std::vector<_ProcrssInfo> list;
    for (int pid : allPids())
        list.push_back({pid, getProcessNameByID(pid)});
    return list;
}

std::string CZQProcessInfo::getProcessNameByID(int pid)
{
    if (pid <= 0)
        return std::string();
    char path[1024];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
    if (n <= 0)
        return std::string();
    std::string exe(path, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

int CZQProcessInfo::proc_listallpids(int *buffer, int size)
{
    if (!buffer || size < static_cast<int>(sizeof(int)))
        return 0;
    const std::vector<int> pids = allPids();
    const size_t room = static_cast<size_t>(size) / sizeof(int);
    const size_t count = std::min(room, pids.size());
    for (size_t i = 0; i < count; ++i)
        buffer[i] = pids[i];
    return static_cast<int>(count);
}
