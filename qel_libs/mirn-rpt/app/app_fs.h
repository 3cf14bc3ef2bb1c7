#pragma once
// File-system helpers of the application: times and sizes, glob listings,
// touching, the shared user folder and the disk roots.
//
// Each function reports its path to the file-access hook first: the probes
// (file_mtime, filesize, find_files) as an inspection, touch as a write.
// Any thread.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace mirn {

// Every "\" becomes "/".
void fix_separators(std::string &path);
// Modification time in seconds; throws mirn::exception "file_mtime".
uint64_t file_mtime(const std::string &path);
// Size in bytes; throws mirn::exception "filesize".
uint64_t filesize(const std::string &path);
// Appends the paths the shell pattern matches, sorted, without "." and ".."
// entries; no match adds nothing.
void find_files(std::vector<std::string> &out, const std::string &pattern);
// Moves an existing file's modification time to now; creates nothing and
// ignores failures.
void touch(const std::string &path);
// The parent of the home folder + "/Shared", made 02775 when missing;
// throws mirn::exception "user_dir_common" when its mode cannot be set.
std::string user_dir_common();
// Any path may be shared on this platform.
bool can_share_path(const std::string &path);
// The disk roots: "/" alone on this platform.
std::set<std::string> get_disks();

} // namespace mirn
