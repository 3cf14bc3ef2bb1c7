#pragma once
// The built-in plug-ins' log lines under a tag of their own ("recording",
// "pf_1234", ...): one logger a tag for the process, made on first use and
// never destroyed, so a session thread may still log while the process
// exits. Safe from any thread.
#include <string>

namespace builtin {

void log_tagged(const std::string &tag, const std::string &text);

} // namespace builtin
