/*
 * Turns the kernel's mount table into a list of volumes and measures the space on them. Each line
 * is split and unescaped, then dropped if malformed, pseudo or mounted on a point already listed;
 * what remains gets a local flag and a name. Both the table and the measured paths go through
 * mirn::system_path, while the listed paths stay as the table has them, so they can be handed to
 * file_system_size unchanged.
 */
#include "mounted_volumes.h"

#include <mirn-rpt/core/system_root.h>

#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>

namespace platform::volumes {

namespace {

// The table writes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs three octal digits, the first at most 3 so that the value fits a byte:
        // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. Any other backslash is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string last_part(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool is_pseudo(const std::string &type)
{
    static const std::set<std::string> pseudo{
        "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "mqueue", "securityfs",
        "debugfs", "tracefs", "fusectl", "configfs", "pstore", "bpf", "hugetlbfs", "autofs", "binfmt_misc",
        "nsfs", "rpc_pipefs", "efivarfs", "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "nfsd", "squashfs"};
    return pseudo.count(type) != 0;
}

bool is_network(const std::string &type)
{
    static const std::set<std::string> network{"nfs", "nfs4", "cifs", "smb3", "smbfs", "afs", "ceph", "9p",
                                               "glusterfs", "fuse.sshfs", "fuse.glusterfs", "davfs", "fuse.davfs2",
                                               "ncpfs", "lustre", "gfs2", "ocfs2"};
    return network.count(type) != 0;
}

bool parse_mountinfo_line(const std::string &line, std::string &mount_point, std::string &type, std::string &source)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f)
        fields.push_back(f);
    // id parent dev root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    // Six fields come before the optional ones, whose number varies, so the separator is searched
    // from index 6. That leaves 0 free to mean "not found".
    for (size_t i = 6; i < fields.size(); ++i)
        if (fields[i] == "-") {
            dash = i;
            break;
        }
    if (dash == 0 || dash + 2 >= fields.size())
        return false;
    mount_point = unescape(fields[4]);
    type = fields[dash + 1];
    source = unescape(fields[dash + 2]);
    return !mount_point.empty() && mount_point[0] == '/';
}

bool mounted_volumes(std::vector<volume> &out)
{
    std::ifstream in(mirn::system_path("/proc/self/mountinfo"));
    if (!in)
        return false;
    // Filled after the pseudo types are filtered out, so a hidden mount doesn't claim its path.
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        volume v;
        std::string source;
        if (!parse_mountinfo_line(line, v.path, v.type, source) || is_pseudo(v.type))
            continue;
        // A point mounted over again is listed once, where it was first.
        if (!seen.insert(v.path).second)
            continue;
        v.local = !is_network(v.type);
        // "/" has no last part, so its source names it: "/dev/sda1" gives "sda1". A source ending
        // in a slash gives nothing, and the path is used.
        v.name = v.path == "/" ? last_part(source) : last_part(v.path);
        if (v.name.empty())
            v.name = v.path;
        out.push_back(std::move(v));
    }
    return true;
}

bool file_system_size(const std::string &path, uint64_t &total, uint64_t &free_bytes)
{
    struct statvfs st{};
    if (::statvfs(mirn::system_path(path).c_str(), &st) != 0)
        return false;
    // The block counts are in units of f_frsize. Widening before the multiplication avoids
    // overflow where the fields have 32 bits.
    total = uint64_t(st.f_blocks) * st.f_frsize;
    free_bytes = uint64_t(st.f_bavail) * st.f_frsize;
    return true;
}

} // namespace platform::volumes
