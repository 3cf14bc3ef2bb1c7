#pragma once
// The feature flags of the application shell, its windows and the session
// monitor. Each is named by its dated description, which is its key; the
// product's flag table carries the same rows and switches them on, so each
// is on unless a stored override switches it off. Declared here once and
// used from here by every part of the application.
#include <mirn-rpt/core/flag.h>

namespace qel_jox {

extern flag::item flag_launchd_agent_start_procedure; // 2017-11-02
extern flag::item flag_remove_my_computers_tab;       // 2017-11-17
extern flag::item flag_remove_obsolete_restart;       // 2017-11-17
extern flag::item flag_remove_login_from_grant;       // 2017-11-17
extern flag::item flag_remove_maximize_button;        // 2017-12-04
extern flag::item flag_fixed_close_light_dialog;      // 2017-12-04
extern flag::item flag_stop_dialog_on_pipe_error;     // 2017-12-04
extern flag::item flag_enable_native_authentication;  // 2017-12-11
extern flag::item flag_stop_fs_notifier_and_ipc;      // 2017-12-18
extern flag::item flag_enable_headless_mode;          // 2017-12-28
extern flag::item flag_implement_lock_desktop;        // 2017-12-29
extern flag::item flag_check_password_before_ipc;     // 2018-01-20
extern flag::item flag_show_alias_and_tags;           // 2018-07-04
extern flag::item flag_show_authentication;           // 2018-07-04
extern flag::item flag_disable_recording_browse;      // 2018-07-27
extern flag::item flag_native_authentication_server;  // 2018-08-08
extern flag::item flag_mail_template_customization;   // 2018-08-12
extern flag::item flag_improve_monitor_starting;      // 2018-08-27
extern flag::item flag_disable_lock_and_native_old;   // 2018-09-12

// Every flag above, for whoever lists them.
extern flag::item *const all_flags[];
extern const int all_flags_count;

// The launchd agent procedure of macOS 10.10 and later: the flag is on and
// the running system is 10.10 or later.
bool flag_QELONDURIX_1246_change_launchd_agent_start_procedure();

} // namespace qel_jox
