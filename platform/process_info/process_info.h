#pragma once
// platform::process_arguments: the process's own command line as the system
// reports it (the stand-in for the application's process-information
// arguments), read from /proc/self/cmdline: the program path first, each
// argument as it was given, empty ones kept. Empty when it cannot be read.
#include <string>
#include <vector>

namespace platform {

std::vector<std::string> process_arguments();
// The same split of a NUL-separated block (a trailing NUL ends the last).
std::vector<std::string> split_cmdline(const std::string &block);

} // namespace platform
