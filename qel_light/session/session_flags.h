#pragma once
// The feature flags of the session's connect road and commands; all
// default to off.
#include <mirn-rpt/core/flag.h>

namespace qel_light {

extern flag::item flag_simplify_state_transport;
extern flag::item flag_rsess_rattach_refactor;
extern flag::item flag_check_loaded_plugins;
extern flag::item flag_delay_network_interfaces;
// Connect files: restart_enabled, and the watcher that gives the session up
// when its file is deleted.
extern flag::item flag_restart_resume_in_root;
extern flag::item flag_clear_on_connect_file_delete;

} // namespace qel_light
