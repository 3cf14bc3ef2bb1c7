#pragma once
// The file rules of connect files: they hold a session key, restart
// secrets and connect parameters, so they are this user's alone.
//
// - A folder takes connect files when it is a real folder (no link) of this
//   user that nobody else may write, or a shared one with the sticky bit
//   (mode 1777); a world-writable folder without the sticky bit is refused.
// - Files are written 0600 under a random temporary name (O_EXCL,
//   O_NOFOLLOW) and renamed over the target.
// - A restore reads only a regular file (O_NOFOLLOW) owned by this user.
#include <string>

namespace qel_light::connect_file_io {

// "" when the folder may hold connect files, else why not.
std::string folder_problem(const std::string &directory);
// Throws mirn::exception "connect_file" when the file cannot be written.
void write_private(const std::string &path, const std::string &bytes);
// Throws mirn::exception "connect_file" for a file that is missing, no
// regular file, a link, or another user's.
std::string read_own(const std::string &path);
// A regular file of this user named like a connect file (hex, ".dat").
bool deletable_invalid(const std::string &path);
// Sets a lock file's mode to 0600 without following a link, and without
// opening it (which would drop a lock this process holds on it).
bool make_private(const std::string &path);

} // namespace qel_light::connect_file_io
