#pragma once
// Small system queries of the osx utility library: who is at the console,
// whether this process may act as the system service, whether its session
// reaches the graphical console, and the running macOS version (on this
// platform the stand-ins of platform/console, platform/security and the
// system version file).
#include <cstdint>
#include <string>

namespace osx {

// The uid of the console's owner. Throws (function "get_console") at once
// when this process is not root, and after about 10 s of retries (101
// looks, 100 ms apart) when nobody owns the console.
uint32_t get_console();
// Whether the real or the effective uid is root.
bool is_local_system();
// Whether this process's security session has graphical access.
bool attached_to_console();
bool is_os_version_or_later(int major, int minor);
// Whether root may run what the absolute path names: it, and every folder
// above it, no link, root's and writable by nobody else (sticky folders of
// root's allowed).
bool root_owned_chain(const std::string &path);

} // namespace osx
