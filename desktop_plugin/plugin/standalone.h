#pragma once
// The stand-alone start-up of Pavona outside a session host (the streamer
// and restart-helper processes): the current directory becomes the
// executable's, the library starts its own services with its own flag
// registry, crash reports are switched on (with the dump count limited),
// and the log goes to `log_path`, cut to its newest 262,144 bytes whenever
// it grows past 524,288. Once per process, on its main thread, before any
// other library call; the library and the log stay up until the process
// ends.
#include <string>

namespace desktop {

// The log's cut size.
constexpr long standalone_log_cut = 0x80000;

void standalone_startup(const std::string &log_path);

} // namespace desktop
