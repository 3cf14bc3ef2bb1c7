#pragma once
// Paths of the application: the installation directory, where the files
// that ship beside the executable live ("customization.txt", ...).
#include <string>

namespace jox_utils {

// The directory of the running executable, unless set_path_install chose
// another (tests; a program started from elsewhere). No trailing "/".
std::string get_path_install();
// An empty path restores the executable's directory. Set it at start-up,
// before other threads read it.
void set_path_install(const std::string &directory);

} // namespace jox_utils
