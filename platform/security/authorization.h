#pragma once
// platform::security authorization: the administrator right and the run of
// a program with it (AuthorizationCopyRights and
// AuthorizationExecuteWithPrivileges).
//
// Root needs no right and runs the program directly. On a real machine
// (no system root) with a polkit authority and pkexec, any other user is
// asked for the product's polkit action "com.qelondurix.ondurix.run"
// through the session's agent, and the run is `/usr/bin/pkexec <program>
// <args>`. Otherwise the user is asked through the system's `sudo` at its
// fixed path /usr/bin/sudo, which no system root moves (a caller must not
// choose what runs as root): asking is `sudo -v` (a refusal or a wrong
// password is its non-zero exit), the run is `sudo -- <program> <args>`.
// Runs start detached: the call returns once the program is started, not
// when it ends. Any thread may call; the road of the last right obtained
// is kept for the run that follows it.
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::security {

constexpr int authorization_success = 0;
constexpr int authorization_denied = -60005;
constexpr int authorization_tool_execute_failure = -60031;

// 0 when this process holds (or was just given) the administrator right.
int copy_admin_rights();
// Starts `program` (an absolute path) with `args` as root; 0 once started.
int execute_with_privileges(const std::string &program, const std::vector<std::string> &args);

// The effective uid these calls act on; tests give another one to take the
// path of an ordinary user. Returns the previous source.
using uid_source = uid_t (*)();
uid_source set_effective_uid_source(uid_source source);

// The sudo these calls run; a test gives its stand-in's path, "" the
// system's own again. Returns the previous path.
std::string set_sudo_program(const std::string &path);
// The same for pkexec.
std::string set_pkexec_program(const std::string &path);

} // namespace platform::security
