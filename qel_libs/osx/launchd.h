#pragma once
// launchd jobs of the osx utility library: LaunchDaemon and LaunchAgent
// property lists written into the system folders, loaded and unloaded
// with launchctl for the system domain and for every console login's
// graphical session; on a real machine (no system root) loaded into
// systemd instead, as units made from those lists (platform/launchd/
// systemd.h). Every operation runs on the caller's thread, blocks
// for the pauses it needs and is meant for root.
//
// Files root writes here are never followed when they are links: written
// under a temporary name with their final mode, then renamed over the
// target, in a folder that is root's and writable by nobody else.
// launchctl, rm and id run from argument vectors at their fixed paths
// (under the system root); a login's user name reaches an argument vector
// only when it is a plain name ([A-Za-z0-9._-]+, no leading "-").
//
// Before 10.10 the console user's agent loads through sudo in the session
// and every user's through a job in their own launchd (launchd_exec.h).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace osx {

std::string launchd_agent_path(const std::string &label);
std::string launchd_daemon_path(const std::string &label);

// The documents, as written.
std::string launchd_agent_plist(const std::string &label, const std::vector<std::string> &args,
                                const std::string &watch_path);
std::string launchd_daemon_plist(const std::string &label, const std::vector<std::string> &args);

// Writes the LaunchAgent list (0644, root's); false when that failed.
bool launchd_agent_install_only(const std::string &label, const std::vector<std::string> &args,
                                const std::string &watch_path);
// Writes the list, loads it in every console login's session and, with a
// watch path, touches the watch file. False when the list could not be
// written (nothing is loaded then); under systemd, throws when the agent's
// units cannot be installed.
bool launchd_agent_install(const std::string &label, const std::vector<std::string> &args,
                           const std::string &watch_path);
// Rewrites the watch file (0664, root's) with the current time stamp;
// throws when it cannot.
void launchd_agent_touch(const std::string &path);
// Unloads the agent in every console login's session, waits 3 s, deletes
// the list (a list that stays is logged); under systemd, throws when its
// units cannot be stopped or removed.
void launchd_agent_uninstall(const std::string &label);
// Loads (start) or unloads the agent for one console login (10.11 and
// later: "bootstrap"/"bootout" "gui/<uid>"; 10.10: "bsexec").
void launchd_agent_start_v2(uint32_t pid, const std::string &user, const std::string &label, bool start);

// Loads or unloads the agent for one user before 10.10: "-S Aqua" through
// sudo in the console session (in_session) and through a job in the user's
// own launchd; an unload in the session is followed by "remove".
void launchd_agent_start(uint32_t uid, const std::string &label, bool load, bool in_session);

// Writes the LaunchDaemon list and loads it; throws when it cannot write,
// or under systemd when the service cannot be enabled and started.
void launchd_daemon_install(const std::string &label, const std::vector<std::string> &args);
// "" when done, else why not (launchctl's detached run reports nothing;
// systemd's steps do).
std::string launchd_daemon_start(const std::string &label, bool load);
// Unloads the daemon and deletes its list (a list that stays is logged);
// under systemd, throws when the service cannot be stopped and removed.
void launchd_daemon_uninstall(const std::string &label);

// 10.10 and later: get_sessions_v2; before: get_launchd_folders.
std::map<uint32_t, std::string> get_sessions();
// Console logins: process id of the login record -> its user name. On a
// real machine (launchd's jobs under systemd): logind's graphical user
// logins of seat0, keyed by their leader's process id.
std::map<uint32_t, std::string> get_sessions_v2();
// The per-user launchd folders "<root>/tmp/launchd-*" that are directories
// (links are not): owner uid -> path, a later path of one owner winning.
std::map<uint32_t, std::string> get_launchd_folders();
// Where the login records are read from (under the system root).
std::string login_records_path();

// Whether a login's user name may reach an argument vector.
bool plain_user_name(const std::string &name);

} // namespace osx

namespace osx {

// The pauses of these operations (and of the installer's wait); tests
// replace it so that they need not sleep. Returns the previous one.
using pause_fn = void (*)(int ms);
pause_fn set_pause(pause_fn replacement);
void pause_ms(int ms);

} // namespace osx
