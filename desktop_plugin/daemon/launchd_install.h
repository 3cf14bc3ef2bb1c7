#pragma once
// The restart helper's two launchd jobs: a root LaunchDaemon running the
// launcher with "--service" and a LaunchAgent running it with
// "--service-agent" in every graphical session; their installation (as
// root directly, else through an administrator authorization and a
// one-shot installer job), their removal, and the caller's session
// information.
//
// The LaunchDaemon runs its program as root, so the installation refuses
// (1116) unless the launcher, the plug-in library and the package
// "kvsc_daemon.json", and every folder above them, are root's and writable
// by nobody else (a sticky folder of root's is fine).
#include <map>
#include <string>

namespace daemon_impl {

// "com.<name>.helper_service" and "com.<name>.helper_agent" for a service
// name of 1 to 99 characters, else the fixed defaults.
void labels_for(const std::string &service_name, std::string &service, std::string &agent);
// The labels of this process, built once from the installation's name.
const std::string &service_label();
const std::string &agent_label();
extern const char installer_label[];

// "<launcher dir>/agentstart" when agents start through their watch file
// (10.10 and later with the start-procedure flag on), else empty.
std::string agent_watch_path(const std::string &launcher_dir);

// Whether root may run what these paths name: each, and every folder
// above it, no link, root's and writable by nobody else (sticky folders of
// root's allowed).
bool root_owned_chain(const std::string &path);

// As root (as_root) or through the installer job; the results of the
// installation and removal are those of the codes below.
int launchd_install_service(bool as_root);
int launchd_install_service();
int launchd_remove_service(bool through_helper);
std::map<std::string, std::string> launchd_session_info();

constexpr int install_failed = 1116;
constexpr int submit_failed = 1026;
constexpr int remove_no_launcher = 916;
constexpr int remove_run_failed = 926;
constexpr int remove_failed = 938;

} // namespace daemon_impl
