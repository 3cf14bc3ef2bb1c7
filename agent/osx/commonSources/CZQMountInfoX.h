#pragma once
// The kernel's table of mounts (/proc/self/mountinfo, under the system root
// so that tests lay their own table): one entry per mount, in the kernel's
// order. Stateless and thread-safe.
#include <string>
#include <vector>

struct CZQMountEntry
{
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;       // the mounted folder of the file system ("/" for all of it)
    std::string mountPoint; // escapes (\040 ...) decoded
    std::string fsType;
    std::string source;     // "/dev/sdb1", "server:/export", ...
};

class CZQMountInfoX
{
public:
    static constexpr const char *MOUNT_INFO = "/proc/self/mountinfo";

    // MOUNT_INFO under the system root.
    static std::string path();
    // Lines that do not parse are passed over.
    static std::vector<CZQMountEntry> parse(const std::string &text);
    // false when the table cannot be read.
    static bool read(std::vector<CZQMountEntry> &entries);
    // NFS, SMB/CIFS, AFP, WebDAV and network FUSE file systems.
    static bool isNetworkFileSystem(const std::string &fsType);
};
