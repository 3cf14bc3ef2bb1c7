#pragma once
// File-system steps of the receiving side, made so that a peer's path can
// never reach outside the folder it is resolved below: every part below
// that folder is opened with O_NOFOLLOW (folders with O_DIRECTORY) through
// openat, so a link fails like a file or folder that cannot be made.
//
// Every function returns false (or -1) with errno set on failure and never
// throws. Paths handed in as `rel` have passed ft_impl::checked_relative_path
// or are single names.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace ft {

// An owned descriptor.
class fd_t {
public:
    fd_t() = default;
    explicit fd_t(int fd) : m_fd(fd) {}
    fd_t(fd_t &&o) noexcept : m_fd(o.release()) {}
    fd_t &operator=(fd_t &&o) noexcept;
    fd_t(const fd_t &) = delete;
    fd_t &operator=(const fd_t &) = delete;
    ~fd_t();
    int get() const { return m_fd; }
    int release()
    {
        const int f = m_fd;
        m_fd = -1;
        return f;
    }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The folder itself (it may be a link the user chose).
fd_t open_folder(const std::string &abs);
// The folder that holds `rel`'s last part, every part below `base` opened
// without following links; `leaf` gets the last part.
fd_t open_parent_below(const std::string &base, const std::string &rel, std::string &leaf);
// A folder below `base` (an existing folder is fine), mode 0755.
bool make_folder_below(const std::string &base, const std::string &rel);
// lstat of `rel` below `base`, walking without links.
bool stat_below(const std::string &base, const std::string &rel, struct stat &st);

// The mode a new file gets under the process's umask (0666 less the umask).
mode_t new_file_mode();
// Renames without replacing an existing target.
bool rename_noreplace(int from_dir, const std::string &from, int to_dir, const std::string &to);

// Creates, writes nothing into and removes a file of a new random name in
// the folder (O_EXCL, so no file of the user's is touched).
bool probe_folder(const std::string &folder, std::string &error);

// The peer-given temporary folder name check: creates `folder` with `mode`
// without following a link at its place; EEXIST is a failure.
bool create_fresh_folder(const std::string &folder, mode_t mode);

} // namespace ft
