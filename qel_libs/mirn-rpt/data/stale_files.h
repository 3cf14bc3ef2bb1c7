#pragma once
// Sockets and status files a process names after its own pid
// ("<prefix><pid><suffix>", such as "quit_<pid>.event") outlive it when it
// is killed outright; the next process of the kind sweeps them.
//
// sweep_dead_pid_files removes, in `dir`, each entry whose name is the
// prefix, a decimal pid and the suffix, when that pid runs no process, the
// entry is a socket or a regular file (never a link or a folder) and it
// belongs to the calling user. A live pid's entry (this process's own
// included) and other users' entries stay. A missing or unreadable folder
// sweeps nothing. Returns the number of entries removed; never throws.
#include <string>

namespace mirn {

int sweep_dead_pid_files(const std::string &dir, const std::string &prefix, const std::string &suffix);

} // namespace mirn
