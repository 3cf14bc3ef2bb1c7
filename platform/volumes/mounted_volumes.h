#pragma once
// platform::volumes: the mounted volumes a user sees, as the file manager
// lists them (hidden system mounts left out), and a volume's size.
//
// Backed by <system root>/proc/self/mountinfo: pseudo file systems (proc,
// sysfs, cgroup, tmpfs, ...) are hidden and not listed; network file systems
// are listed as not local. Sizes come from statvfs of the mount point under
// the system root. Reads afresh on each call; any thread may call.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::volumes {

struct volume {
    std::string path;  // the mount point
    std::string name;  // the name shown for it: the mount point's last part, or the device's for "/"
    std::string type;  // the file system type
    bool local = true;
};

// False when the mount table cannot be read.
bool mounted_volumes(std::vector<volume> &out);

// Total and available bytes of the file system at `path`; false on failure
// (errno set).
bool file_system_size(const std::string &path, uint64_t &total, uint64_t &free_bytes);

// One line of the mount table: false for a malformed line. Exposed for tests.
bool parse_mountinfo_line(const std::string &line, std::string &mount_point, std::string &type,
                          std::string &source);
bool is_pseudo(const std::string &type);
bool is_network(const std::string &type);

} // namespace platform::volumes
