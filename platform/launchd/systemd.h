#pragma once
// platform::launchd::systemd: launchd's jobs run by systemd on a real
// machine (no system root). A job's property list stays its definition;
// its units are generated from that content into the folders systemd reads
// a package's own units from, below /etc in its order, so that what the
// administrator puts in /etc/systemd (a mask, a drop-in, a unit of the
// same name) wins and is never touched:
// - a LaunchDaemon: "/usr/local/lib/systemd/system/<label>.service",
//   enabled at boot when it runs at load or is kept alive,
//   "Restart=always" when kept alive;
// - a LaunchAgent: the user unit "/usr/local/lib/systemd/user/<label>.service",
//   enabled for every user (systemctl --global), so each login's user
//   manager runs it, and started in the current logins' managers;
// - "WatchPaths": a "<label>.path" unit beside the service
//   (PathModified=), enabled instead of the service;
// - a submitted one-shot job: a transient unit "<label>.service" made by
//   systemd-run.
//
// Guarantees:
// - Every operation returns "" on success, else why it failed, and logs
//   that reason under its own tag; nothing is silent. Without a booted
//   systemd ("/run/systemd/system" missing) nothing is written or run and
//   the reason says so.
// - systemctl and systemd-run run from argument vectors at their fixed
//   paths through the backend's runner, never a shell; labels are
//   [A-Za-z0-9._-]+ and user names plain, or the operation is refused.
// - Unit files are written under a temporary name with mode 0644 and
//   renamed over the target, never through a link.
// - The administrator's choice outlives a load, as launchd's override
//   database keeps a job disabled: a job is enabled by the load that first
//   writes its units; a later load (a reinstall, an upgrade) starts it again
//   only while it is enabled, and a masked job is neither enabled nor
//   started. /usr/sbin/policy-rc.d is asked before a load starts anything,
//   as Debian's deb-systemd-invoke asks it: 101 forbids the start.
// - Units of an earlier version in /etc/systemd are taken away when they
//   carry this layer's header; any other file of the job's name there is
//   the administrator's, left as it is and named in the log.
// - Any thread may call; the backend is swapped only by tests, before the
//   calls they make.
#include "job_file.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform::launchd::systemd {

struct unit_file {
    std::string name; // "<label>.service", "<label>.path"
    std::string text;
};

// One ExecStart= value: each word double-quoted with C escapes, "%" and
// "$" doubled so systemd expands nothing.
std::string exec_line(const std::vector<std::string> &argv);

enum class scope { system, user };
// The units of `job` (read from `source`, named in their header): the
// service first, then its path unit when the job watches paths.
std::vector<unit_file> job_units(const job_file &job, scope where, const std::string &source);
// The unit that is enabled and started for the job: the path unit when it
// watches paths, the service when it runs at load or is kept alive, else
// none ("").
std::string entry_unit(const job_file &job);

// A graphical login as logind describes it.
struct login_record {
    std::string session;
    uid_t uid = 0;
    std::string user;
    std::string seat;
    std::string type;  // "x11", "wayland", "tty", ...
    std::string klass; // "user", "greeter", ...
    std::string state; // "active", "online", "closing"
    pid_t leader = 0;
    std::string display;
};
// The graphical user logins of seat0, not closing: key the leader's pid.
std::map<uint32_t, std::string> graphical_logins(const std::vector<login_record> &records);

struct outcome {
    int status = -1; // exit status; -1 when it could not run
    std::string output;
};

// What the operations reach the system through; tests replace it.
struct backend {
    // argv[0] is the program's path.
    std::function<outcome(const std::vector<std::string> &argv)> run;
    std::function<std::vector<login_record>()> sessions;
    std::string system_units = "/usr/local/lib/systemd/system";
    std::string user_units = "/usr/local/lib/systemd/user";
    // The administrator's folders (and those of this layer's earlier
    // versions).
    std::string admin_system_units = "/etc/systemd/system";
    std::string admin_user_units = "/etc/systemd/user";
    // Debian's answer to "may a package start this now?".
    std::string policy_rc_d = "/usr/sbin/policy-rc.d";
    // systemd's own sign that it is the running init.
    std::string booted_marker = "/run/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    std::string systemd_run = "/usr/bin/systemd-run";
};
backend default_backend();
// Installs `b` and makes the launchd layer use systemd even under a system
// root (tests); returns the previous one. reset_backend() goes back to the
// machine's and to the rule "systemd exactly when no system root is set".
backend set_backend(backend b);
void reset_backend();

// Whether launchd's jobs go to systemd here.
bool in_use();

// logind's sessions (empty when logind cannot be asked).
std::vector<login_record> sessions();

// LaunchDaemon: writes its units, reloads, enables the entry unit when
// these are its first units and restarts it when it is enabled (so a load
// over a running job runs the new definition once).
std::string load_daemon(const std::string &plist_path);
// Stops and disables the daemon's units and deletes them; a daemon with no
// unit file is not there and succeeds.
std::string unload_daemon(const std::string &label);

// LaunchAgent: writes the user units and, when these are its first units,
// enables the entry unit for every user.
std::string install_agent(const std::string &plist_path);
// Starts (or stops) the agent's entry unit in `user`'s own manager; a unit
// that manager has disabled or masked is not started.
std::string start_agent(const std::string &user, const std::string &label, bool start);
// Stops the agent for every logged-in user, disables it and deletes its
// units.
std::string remove_agent(const std::string &label);

// A one-shot job from its property list, as a transient unit.
std::string submit(const std::string &label, const std::string &plist);
// Stops the job's service; "" when it was there.
std::string stop(const std::string &label);
// systemctl's word for the system job's service ("active", "failed",
// "inactive"...): what launchctl list tells of a job.
std::string state(const std::string &label);

} // namespace platform::launchd::systemd
