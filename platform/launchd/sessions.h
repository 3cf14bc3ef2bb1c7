#pragma once
// platform::launchd login sessions: the fixture of who is logged in at the
// console, as the stand-in launchd is told, written as the login records
// (utmpx, line "console") that the osx helpers read under a system root.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::launchd {

struct login_session {
    uid_t uid = 0;
    std::string user;
    // The record's process id (launchd's session of the user).
    pid_t pid = 0;
};

std::string login_records_path();
// Replaces the records with one USER_PROCESS entry per session; false when
// the file cannot be written.
bool write_login_records(const std::vector<login_session> &sessions);
// "UID:NAME"; false when it is not that.
bool parse_login_session(const std::string &text, login_session &out);

} // namespace platform::launchd
