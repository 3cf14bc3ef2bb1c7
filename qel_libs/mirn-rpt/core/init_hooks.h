#pragma once
// Start-up hooks and services of modules that the core calls but does not
// build. Each has a stand-in in init_hooks.cpp, one block per module, until
// the module itself defines it (and its block there goes away).
#include <string>

namespace mirn {

// --- error log ---
// One tagged level-0 line, as a mirn::errlog with that tag would log it.
void log_tagged(const char *tag, const std::string &line);

} // namespace mirn
