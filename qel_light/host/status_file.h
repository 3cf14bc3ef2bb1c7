#pragma once
// The status file through which the tray and other programs find a running
// session host: "qellightfast_<n>.dat", n the first free number from 0 to
// 999 in the status directory, holding the session's status record as a
// packet-encoded string map. Each number is guarded by a lock file
// "<name>.lock" that stays held while the process lives.
//
// The status directory is shared by every user's host, so:
// - a directory that anyone may write without the sticky bit is not used
//   (the temporary directory is tried instead);
// - the probe, the lock and the status file are opened without following a
//   link, and a file that another user owns is never truncated: that number
//   is skipped.
#include <mirn-rpt/data/lock_file.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qel_light::host {

using string_map = std::map<std::string, std::string>;

// The packet form of a string map: every key then value in ascending key
// order, then the count.
std::string encode_string_map(const string_map &map);
string_map decode_string_map(std::string bytes);

// False for a directory that others may write without the sticky bit, or
// one that cannot be examined.
bool shared_directory_usable(const std::string &directory);

class status_file {
public:
    // Writes `bytes` under the first free number, starting in `directory`
    // and falling back to `fallback` (the temporary directory) when the
    // directory cannot be used. Returns the directory tried last.
    std::string publish(const std::string &directory, const std::string &fallback, const std::string &bytes);
    bool published() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    // Closes and deletes the file; the lock stays held.
    void remove();
    ~status_file();

private:
    int m_fd = -1;
    std::string m_path;
    // Every lock taken stays held while the process lives.
    std::vector<std::unique_ptr<mirn::lock_file>> m_locks;
};

} // namespace qel_light::host
