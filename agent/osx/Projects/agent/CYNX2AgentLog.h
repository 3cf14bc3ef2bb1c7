#pragma once
// The daemon's lines in the agent log. A log that cannot be opened drops the
// line (and says so on standard error) instead of taking the daemon down.
#include <string>

namespace CYNX2AgentLog {
void information(const std::string &text);
void error(const std::string &text);
void fatal(const std::string &text);
// The line in the log and on standard error (the journal under systemd), for
// what an administrator must see even when the log cannot be written.
void errorToo(const std::string &text);
void fatalToo(const std::string &text);
} // namespace CYNX2AgentLog
