#pragma once
// mirn::rpcfile: one entry of a remote file tree (a file, a folder, or the
// unnamed root of a listing or selection) with its children, its compact
// record form for the control connection, and the listings that build
// trees from the local disk.
//
// Record of one entry: a variable-length integer with the body's length,
// then the body, whose fields are popped from its end: name, size, mtime,
// type, then extra1 and extra2 when bytes remain. A tree is the node's
// record, then (unless the node is a file) the child count and each child's
// tree in name order.
//
// Trees from a peer are bounded: unpack_data refuses child names that are
// empty, ".", ".." or hold "/" or NUL, a root name with a ".." component,
// unknown types, nesting past 256 levels and counts above the bytes left,
// before anything is allocated for them.
//
// Listings take an optional base folder. With one, every path resolves
// beneath the base without following a link: a link is listed as what it is
// (type 1, its own size and time) and never descended, and a link on the
// way to a name fails that name. Without one, links are followed, but never
// into a folder that is already on the path being listed.
//
// A value type; one thread at a time.
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <map>
#include <string>

namespace mirn {

// Maps a path built from received names to the local path it stands for.
class rpcfile_reparse {
public:
    virtual ~rpcfile_reparse() = default;
    virtual std::string local_path(const std::string &path) = 0;
};

class rpcfile {
public:
    enum entry_type : int32_t {
        entry_root = 0,
        entry_file = 1,
        entry_dir = 2,
        entry_dir_closed = 3,
        entry_dir_all = 4,
    };

    // Deepest tree unpack_data accepts below its root.
    static constexpr int max_depth = 256;

    std::map<std::string, rpcfile> children;
    int32_t extra2 = 0;
    int32_t extra1 = 0;
    uint64_t size = 0;
    uint64_t mtime = 0;
    std::string name;
    std::string path;
    entry_type type = entry_root;

    rpcfile() = default;
    // name = base name of path, size and mtime from the file system
    // (mirn::exception from filesize/file_mtime when it cannot be examined).
    rpcfile(const std::string &path, entry_type type);

    // Copies extra1, extra2, type, size and mtime from `other` and swaps
    // name, path and children with it.
    void swap_partial(rpcfile &other);

    void push(netbuf &out) const;
    // Throws mirn::exception "pop" when no length can be read, or the
    // packet layer's exception for a malformed body.
    void pop(netbuf &in);

    static void pack_data(netbuf &out, const rpcfile &root);
    // Reads a tree into `node`, whose path the caller presets to the local
    // base folder; mirn::exception "unpack_data" on a malformed tree.
    static void unpack_data(netbuf &in, rpcfile &node, rpcfile_reparse *reparse = nullptr);

    // On a root: name from the relative path, children from the folder.
    void list_children(const std::string &relative, const std::string &folder, int depth,
                       const std::string *base = nullptr);
    // On a root holding a listing: adds the parent levels of the folder.
    void list_parent(const std::string &folder, int levels, const std::string &disk_label,
                     const std::string *base = nullptr);
    // The disk level; there is none to list on this platform, so it throws
    // mirn::exception "list_disks".
    void list_disks(const std::string &label);
    // The folder's entries into children; folders below depth 1 closed.
    void list_children_inner(const std::string &folder, int depth, const std::string *base = nullptr);
};

// Opens `path` beneath `base` without following any link on the way or at
// the end (O_NOFOLLOW on each component; "." and ".." refused). `path` must
// be `base` or lie below it. -1 with errno on failure.
int open_beneath(const std::string &base, const std::string &path, int flags);

} // namespace mirn
