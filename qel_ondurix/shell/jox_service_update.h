#pragma once
// Installs or removes the background part of the application: the shared
// runtime folders and their two links, the root service (a LaunchDaemon
// running this executable with "service") and the session monitor (a
// LaunchAgent in every graphical login).
//
// Runs on the caller's thread and blocks it for the launchd pauses. Only
// an effective root acts: anyone else gets false and nothing is touched; a
// set-user-id run hands the work to "<exe> sudo install|uninstall" and
// returns true at once. Otherwise true, also when steps failed; each failed
// step is logged under "service_update" and named on standard error, and
// service_update_status tells a failed run from a whole one.
//
// The runtime folders are root's and 1777 (users write monitor logs and
// session files there), changed only through descriptors that never follow
// a link; an entry that is not a root-owned folder is renamed away and made
// anew. Both jobs run their programs as root, so each is installed only
// when its program and every folder above it are root's and writable by
// nobody else.
#include <string>

namespace jox_main {

// The installer's exit statuses: the program's "install" and "uninstall"
// words exit with these.
enum class update_status { not_root = 0, done = 1, step_failed = 3 };
update_status service_update_status(bool install);
bool service_update(bool install);

// "net.dravo.qelondurix.service" and "net.dravo.qelondurix.agent".
extern const char service_label[];
extern const char monitor_label[];
// The runtime folder (created when missing) as a root-owned 1777 folder;
// false when it cannot be made so.
bool prepare_runtime_dir(const std::string &path);
// `link` -> `target` as root's link, made with symlinkat in the folder
// that holds it; a right link of root's stays, anything else is replaced.
bool place_link(const std::string &target, const std::string &link);

} // namespace jox_main
