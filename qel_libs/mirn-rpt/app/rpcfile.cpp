#include <mirn-rpt/app/rpcfile.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/path_parts.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace mirn {

namespace {

[[noreturn]] void unpack_failure() { throw exception::function("unpack_data"); }

bool valid_child_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void strip_trailing_slash(std::string &path)
{
    if (!path.empty() && path.back() == '/')
        path.pop_back();
}

void unpack_children(netbuf &in, rpcfile &node, rpcfile_reparse *reparse, int depth)
{
    if (reparse) {
        node.path = reparse->local_path(node.path);
        strip_trailing_slash(node.path);
    }
    unsigned long long count = 0;
    if (!vint_pop_front(in, count))
        unpack_failure();
    // Every child takes at least one byte: a larger count is a lie.
    if (count > static_cast<unsigned long long>(in.size()))
        unpack_failure();
    node.children.clear();
    for (unsigned long long i = 0; i < count; ++i) {
        rpcfile child;
        child.pop(in);
        if (child.type <= rpcfile::entry_root || child.type > rpcfile::entry_dir_all || !valid_child_name(child.name))
            unpack_failure();
        child.path = node.path + "/" + child.name;
        if (child.type != rpcfile::entry_file) {
            if (depth >= rpcfile::max_depth)
                unpack_failure();
            unpack_children(in, child, reparse, depth + 1);
        }
        const std::string key = child.name;
        node.children[key].swap_partial(child);
    }
}

struct walk_state {
    bool beneath = false;
    std::vector<std::pair<dev_t, ino_t>> on_path;

    bool seen(const struct stat &st) const
    {
        for (const auto &p : on_path)
            if (p.first == st.st_dev && p.second == st.st_ino)
                return true;
        return false;
    }
};

// Lists the open folder `fd` (taken over) into node.
void list_fd(rpcfile &node, int fd, const std::string &folder, int depth, walk_state &w)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    const int dfd = ::dirfd(dir);
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, w.beneath ? AT_SYMLINK_NOFOLLOW : 0) != 0)
            continue;
        rpcfile entry;
        entry.name = name;
        entry.path = folder + name;
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.mtime = static_cast<uint64_t>(st.st_mtime);
        if (!S_ISDIR(st.st_mode))
            entry.type = rpcfile::entry_file;
        else
            entry.type = depth >= 1 && !w.seen(st) ? rpcfile::entry_dir : rpcfile::entry_dir_closed;
        if (entry.type == rpcfile::entry_dir) {
            const int sub =
                ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (w.beneath ? O_NOFOLLOW : 0));
            if (sub >= 0) {
                w.on_path.emplace_back(st.st_dev, st.st_ino);
                list_fd(entry, sub, entry.path + "/", depth - 1, w);
                w.on_path.pop_back();
            }
        }
        node.children[name].swap_partial(entry);
    }
    ::closedir(dir);
}

} // namespace

int open_beneath(const std::string &base, const std::string &path, int flags)
{
    std::string root = base;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string rest;
    if (path == root || path == root + "/") {
        rest.clear();
    } else if (path.compare(0, root.size() + 1, root == "/" ? root : root + "/") == 0) {
        rest = path.substr(root == "/" ? 1 : root.size() + 1);
    } else {
        errno = EXDEV;
        return -1;
    }
    // The base itself is the share's own folder and is taken as configured.
    if (rest.empty())
        return ::open(root.c_str(), flags | O_CLOEXEC);
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t start = 0;
    while (true) {
        size_t end = rest.find('/', start);
        const bool last = end == std::string::npos || end + 1 >= rest.size();
        if (end == std::string::npos)
            end = rest.size();
        const std::string part = rest.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        const int next = last ? ::openat(fd, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(fd);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        if (last)
            return next;
        fd = next;
        start = end + 1;
    }
}

rpcfile::rpcfile(const std::string &path_, entry_type type_) : path(path_), type(type_)
{
    name = basename(path_);
    size = filesize(path_);
    mtime = file_mtime(path_);
}

void rpcfile::swap_partial(rpcfile &other)
{
    extra1 = other.extra1;
    extra2 = other.extra2;
    type = other.type;
    size = other.size;
    mtime = other.mtime;
    name.swap(other.name);
    path.swap(other.path);
    children.swap(other.children);
}

void rpcfile::push(netbuf &out) const
{
    netbuf body;
    if (extra1 != 0 && extra2 != 0)
        mirn_packet<int>::push(body, extra2);
    if (extra1 != 0)
        mirn_packet<int>::push(body, extra1);
    packet_push_signed(body, static_cast<int64_t>(type));
    packet_push_unsigned(body, mtime);
    packet_push_unsigned(body, size);
    mirn_packet<std::string>::push(body, name);
    vint_push(out, static_cast<unsigned long long>(body.size()), true);
    out.append(body);
}

void rpcfile::pop(netbuf &in)
{
    unsigned long long length = 0;
    if (!vint_pop_front(in, length) || length > static_cast<unsigned long long>(in.size()))
        throw exception::function("pop");
    netbuf body(in, 0, static_cast<int>(length));
    in.erase_front(static_cast<int>(length));
    mirn_packet<std::string>::pop(body, name);
    size = packet_pop_unsigned(body, 8);
    mtime = packet_pop_unsigned(body, 8);
    type = static_cast<entry_type>(packet_pop_signed(body, 8));
    extra1 = extra2 = 0;
    if (!body.empty())
        mirn_packet<int>::pop(body, extra1);
    if (!body.empty())
        mirn_packet<int>::pop(body, extra2);
    if (type == entry_root)
        fix_separators(name);
}

void rpcfile::pack_data(netbuf &out, const rpcfile &root)
{
    root.push(out);
    if (root.type == entry_file)
        return;
    vint_push(out, root.children.size(), true);
    for (const auto &child : root.children)
        pack_data(out, child.second);
}

void rpcfile::unpack_data(netbuf &in, rpcfile &node, rpcfile_reparse *reparse)
{
    if (node.type == entry_root) {
        node.pop(in);
        if (node.type != entry_root || has_dotdot_component(node.name) || node.name.find('\0') != std::string::npos)
            unpack_failure();
        strip_trailing_slash(node.path);
        if (!node.name.empty() && node.name[0] == '/')
            node.name.erase(0, 1);
        if (!node.name.empty())
            node.path += "/" + node.name;
    }
    unpack_children(in, node, reparse, 0);
}

void rpcfile::list_children_inner(const std::string &folder_, int depth, const std::string *base)
{
    std::string folder = folder_;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    record_file_access(folder, access_inspect);
    walk_state w;
    w.beneath = base != nullptr;
    const int fd = base ? open_beneath(*base, folder, O_RDONLY | O_DIRECTORY)
                        : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0)
        w.on_path.emplace_back(st.st_dev, st.st_ino);
    list_fd(*this, fd, folder, depth, w);
}

void rpcfile::list_children(const std::string &relative, const std::string &folder, int depth,
                            const std::string *base)
{
    if (type != entry_root)
        throw exception::function("list_children");
    std::string rel = relative;
    fix_separators(rel);
    strip_trailing_slash(rel);
    if (!rel.empty() && rel[0] == '/')
        rel.erase(0, 1);
    name = rel;
    children.clear();
    list_children_inner(folder, depth, base);
}

void rpcfile::list_parent(const std::string &folder, int levels, const std::string &disk_label,
                          const std::string *base)
{
    if (type != entry_root)
        throw exception::function("list_parent");
    if (levels <= 0)
        return;
    std::string rel = name;
    std::string local = folder;
    if (local.size() > 1)
        strip_trailing_slash(local);
    while (!rel.empty()) {
        const std::string previous = local;
        const std::string below = basename(rel);
        rel = dirname(rel);
        if (rel == ".")
            rel.clear();
        local = dirname(local);
        rpcfile next;
        if (local == previous) {
            if (disk_label.empty())
                return;
            next.list_disks(disk_label);
        } else {
            next.list_children_inner(local, 0, base);
        }
        rpcfile &entry = next.children[below];
        entry.children.swap(children);
        entry.type = entry_dir;
        if (entry.name.empty())
            entry.name = below;
        swap_partial(next);
    }
}

void rpcfile::list_disks(const std::string &)
{
    if (!get_disks().empty())
        throw exception::function("list_disks");
}

} // namespace mirn
