#include "jox_status_files.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_jox {

namespace {

bool one_component(const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 200)
        return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::string status_path() { return jox_utils::get_path("status"); }

std::string status_path(const std::string &name) { return status_path() + "/" + name; }

bool make_status_dir()
{
    const std::string dir = status_path();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
        // Every user writes here, so only a folder of root's (or of this
        // process's user) is ours: a folder someone else made first could
        // be emptied or filled by its owner under root's writers.
        if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
            return false;
        if ((st.st_mode & 07777) == 01777)
            return true;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat again {};
        const bool ok = ::fstat(fd, &again) == 0 && again.st_uid == st.st_uid && ::fchmod(fd, 01777) == 0;
        ::close(fd);
        return ok;
    }
    // The parents lead to the runtime root; the installer normally made them.
    std::string parent = jox_utils::get_path("");
    for (size_t slash = parent.find('/', 1); slash != std::string::npos; slash = parent.find('/', slash + 1))
        ::mkdir(parent.substr(0, slash).c_str(), 0755);
    if (::mkdir(dir.c_str(), 0700) != 0)
        return errno == EEXIST;
    // mkdir's mode passes the umask and cannot carry the sticky bit.
    return ::chmod(dir.c_str(), 01777) == 0;
}

bool replace_status_file(const std::string &name, const std::string &bytes)
{
    if (!one_component(name) || !make_status_dir())
        return false;
    const std::string target = status_path(name);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // Other users write into this directory: a name they cannot guess.
        std::string random;
        xstd::crypto_random_bytes(random, 8, true);
        temp = status_path("." + name + "." + xstd::hexcode(random));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0644) == 0 && mirn::write_whole(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

std::string tray_connection_packet(const tray_connection &c)
{
    std::string p;
    mirn_packet<std::string>::push(p, c.grid_conf);
    mirn_packet<bool>::push(p, false);
    mirn_packet<bool>::push(p, c.has_clients);
    mirn_packet<bool>::push(p, c.disabled);
    mirn_packet<bool>::push(p, c.connected);
    mirn_packet<bool>::push(p, c.on_demand);
    return p;
}

std::string tray_connections_record(bool all_disabled, const std::vector<tray_connection> &connections)
{
    std::string p;
    mirn_packet<bool>::push(p, all_disabled);
    // Last element first, so that a reader pops them first to last.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it)
        mirn_packet<std::string>::push(p, tray_connection_packet(*it));
    mirn_packet<unsigned long>::push(p, (unsigned long)connections.size());
    return p;
}

std::string tray_options_record(int pid, bool show_tray)
{
    std::string p;
    mirn_packet<int>::push(p, pid);
    mirn_packet<bool>::push(p, show_tray);
    return p;
}

bool update_change(const std::string &name)
{
    return replace_status_file(name, std::to_string((long long)std::time(nullptr)));
}

} // namespace qel_jox
