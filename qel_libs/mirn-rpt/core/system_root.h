#pragma once
// Where the remote-access programs find the fixed system locations
// (/Library/QelRuntime, /etc/tevrin, /tmp/<name>.ipc, ...).
//
// Production leaves QEL_SYSTEM_ROOT unset and every path is used as written.
// Tests point QEL_SYSTEM_ROOT at a fresh directory so that nothing touches the
// real locations and tests running in parallel never share a file or socket.
#include <string>
#include <string_view>

namespace mirn {

// The prefix in force: the value of QEL_SYSTEM_ROOT without trailing "/", or
// "" when it is unset or empty. Read on every call so a test can change it.
std::string system_root();

// `absolute_path` (which starts with "/") under the system root.
std::string system_path(std::string_view absolute_path);

} // namespace mirn
