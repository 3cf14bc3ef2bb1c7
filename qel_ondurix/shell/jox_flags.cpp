#include "jox_flags.h"

#include <osx/osx_utils.h>

namespace qel_jox {

// Declared off: the product table's rows switch them on.
flag::item flag_launchd_agent_start_procedure("2017-11-02 change launchd agent start procedure on osx 10.10", false);
flag::item flag_remove_my_computers_tab("2017-11-17 remove my computers tab in overview", false);
flag::item flag_remove_obsolete_restart("2017-11-17 remove obsolete code from restart and resume", false);
flag::item flag_remove_login_from_grant("2017-11-17 remove login from grant access dialog", false);
flag::item flag_remove_maximize_button("2017-12-04 remove maximize button", false);
flag::item flag_fixed_close_light_dialog("2017-12-04 fixed close qel light dialog deadlock", false);
flag::item flag_stop_dialog_on_pipe_error("2017-12-04 stop dialog on pipe error", false);
flag::item flag_enable_native_authentication("2017-12-11 enable native authentication", false);
flag::item flag_stop_fs_notifier_and_ipc("2017-12-18 call stop for fs_notifier and ipc", false);
flag::item flag_enable_headless_mode("2017-12-28 enable headless mode", false);
flag::item flag_implement_lock_desktop("2017-12-29 implement lock desktop", false);
flag::item flag_check_password_before_ipc("2018-01-20 check computer password before ipc", false);
flag::item flag_show_alias_and_tags("2018-07-04 show alias and tags", false);
flag::item flag_show_authentication("2018-07-04 show authentication", false);
flag::item flag_disable_recording_browse(
    "2018-07-27 disable browse button for recording path if session recording is disabled", false);
flag::item flag_native_authentication_server("2018-08-08 get native authentication from server", false);
flag::item flag_mail_template_customization("2018-08-12 add customization for mail template for file access invitation",
                                            false);
flag::item flag_improve_monitor_starting("2018-08-27 improve monitor starting on osx", false);
flag::item flag_disable_lock_and_native_old("2018-09-12 disable lock_computer and native_only on osx 10.09 and less",
                                            false);

flag::item *const all_flags[] = {
    &flag_launchd_agent_start_procedure, &flag_remove_my_computers_tab,     &flag_remove_obsolete_restart,
    &flag_remove_maximize_button,        &flag_fixed_close_light_dialog,    &flag_stop_dialog_on_pipe_error,
    &flag_enable_native_authentication,  &flag_stop_fs_notifier_and_ipc,    &flag_enable_headless_mode,
    &flag_implement_lock_desktop,        &flag_check_password_before_ipc,   &flag_disable_recording_browse,
    &flag_native_authentication_server,
    &flag_mail_template_customization,   &flag_improve_monitor_starting,    &flag_disable_lock_and_native_old,
    &flag_remove_login_from_grant,       &flag_show_alias_and_tags,         &flag_show_authentication,
};
const int all_flags_count = int(sizeof all_flags / sizeof all_flags[0]);

bool flag_QELONDURIX_1246_change_launchd_agent_start_procedure()
{
    return osx::is_os_version_or_later(10, 10) && flag_launchd_agent_start_procedure.enabled();
}

} // namespace qel_jox
