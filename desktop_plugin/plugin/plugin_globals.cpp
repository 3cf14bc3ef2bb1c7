#include "plugin_globals.h"

#include <qel_light/common/init_ifc.h>

#include <mirn-rpt/core/netbuf.h>

namespace desktop {

plugin_abi::init_ifc *g_host = nullptr;

std::atomic<int32_t> g_restart_enabled_changed_count{0};
std::atomic<int32_t> g_socket_count{0};
std::atomic<int32_t> g_socket_options_count{0};
std::atomic<int32_t> g_session_count{0};
std::atomic<int32_t> g_actions_count{0};
std::atomic<int32_t> g_kvsc_trans_count{0};
std::atomic<int32_t> g_kvsc_sink_count{0};

const named_counter *counter_table(int *count)
{
    static const named_counter table[] = {
        {"restart_enabled_changed_count", &g_restart_enabled_changed_count},
        {"desktop_socket_count", &g_socket_count},
        {"desktop_socket_options_count", &g_socket_options_count},
        {"desktop_session_count", &g_session_count},
        {"desktop_actions_count", &g_actions_count},
        {"desktop_kvsc_trans_count", &g_kvsc_trans_count},
        {"desktop_kvsc_sink_count", &g_kvsc_sink_count},
    };
    *count = int(sizeof table / sizeof table[0]);
    return table;
}

flag::item flag_move_restart_resume("2017-11-10 move restart_resume from desktop to root", false);
// Registered for the host's flag list; nothing consults it.
flag::item flag_kvsc_daemon_streaming("2017-08-17 enable kvsc_daemon for streaming", false);
flag::item flag_separate_effects("2017-11-15 separate leave effects and font smoothing", false);
flag::item flag_remove_cmd_on_headless("2017-11-27 remove cmd line command on headless", false);
flag::item flag_topbar_cmd_lines("2017-12-12 topbar position cmd lines", false);
flag::item flag_empty_desktop_drivers("2018-03-22 desktop plugin sends empty desktop drivers", false);
flag::item flag_restore_control_on_record("2018-09-04 restore desktop control on record", false);
flag::item flag_simplify_view_rec("2018-09-04 simplify view rec ifc", false);
flag::item flag_norestart_all("2018-10-29 add support nostart all cmdline argument", false);
flag::item flag_clear_clipboard("2018-03-12 clear clipboard using kvsc", false);
flag::item flag_lock_ready_access("2018-03-12 lock desktop ready access", false);
flag::item flag_viewer_clipboard_default("2018-03-21 default viewer clipboard enable", false);
flag::item flag_automatic_keyboard("2018-09-27 use automatic keyboard input mode", false);

namespace {
void take_text(void *user, void *handle)
{
    if (handle)
        *static_cast<std::string *>(user) = mirn::netbuf(xapi_in<mirn::netbuf>{handle}).to_string();
}
} // namespace

std::string translate(const std::string &text)
{
    std::string out = text;
    if (g_host && g_host->translate(text.c_str(), "desktop", 0, &take_text, &out) != 0)
        out = text;
    return out;
}

} // namespace desktop
