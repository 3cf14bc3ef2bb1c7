#pragma once
// File operations of the file transfer, each resolved beneath a share's
// base folder without following a link: a link on the way to a name, or
// at its end, fails the name (ELOOP, ENOTDIR or EACCES); "." and ".."
// components are refused; empty components ("a//b") are skipped. The base
// itself is taken as configured.
//
// Every function returns -1 / false with errno set on failure and never
// throws; descriptors are O_CLOEXEC and belong to the caller.
#include <sys/stat.h>

#include <string>

namespace qel_jox::file_ops {

// `path` with empty components and a trailing "/" removed ("/" stays).
std::string clean(const std::string &path);
// True when `path` names the base folder itself.
bool is_base(const std::string &base, const std::string &path);
// Opens `path` for reading when it is a regular file: O_NONBLOCK first, so
// a FIFO or device never blocks, then fstat. EINVAL for anything else.
int open_regular(const std::string &base, const std::string &path, struct stat &info);
// The entry itself (a link is reported as a link).
bool stat_entry(const std::string &base, const std::string &path, struct stat &info);
// A new file, O_CREAT|O_EXCL|O_NOFOLLOW, mode `mode`, opened read-write.
int create_exclusive(const std::string &base, const std::string &path, mode_t mode);
// Reopens for appending only a regular file of this process's user with
// one link (the one create_exclusive made); EPERM for anything else.
int reopen_own(const std::string &base, const std::string &path);
// Removes a file or link (never its target); not a folder.
bool unlink_entry(const std::string &base, const std::string &path);
// Renames without replacing an existing target.
bool rename_noreplace(const std::string &base, const std::string &from, const std::string &to);
bool make_directory(const std::string &base, const std::string &path);
bool remove_directory(const std::string &base, const std::string &path);
// Removes a folder with its contents, or a file or link; links inside are
// unlinked, never followed.
bool remove_tree(const std::string &base, const std::string &path);
// 0666 less the process's umask: the mode a new file would get.
mode_t new_file_mode();

} // namespace qel_jox::file_ops
