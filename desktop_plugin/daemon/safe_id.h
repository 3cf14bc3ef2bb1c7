#pragma once
// Which ids and paths may cross the restart helper's interfaces: an id
// names a package, an instance or a command and becomes a file name, so it
// must never climb out of its folder or name a device.
#include <string>

namespace daemon_impl {

// One or more valid file names joined by "/" or "\" (empty pieces dropped):
// letters, digits, "-", ".", "_" only, no "..", no piece that ends with
// "." or is a reserved device name in any case.
bool is_safe_path(const std::string &path);
// A safe path without any separator.
bool is_safe_id(const std::string &id);

} // namespace daemon_impl
