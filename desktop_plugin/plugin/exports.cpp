// The C entries Pavona exports: the session host's and its launchers'.
#include "plugin_entry.h"
#include "socket_session.h"
#include "stream_entry.h"
#include "stream_runner.h"

#include <daemon/daemon_entry.h>

#ifdef PAVONA_X11
#include <kvsc/mac/mac_driver.h>
#include <kvsc/mac/mac_driver_clip.h>
#include <kvsc/mac/whiteboard_impl.h>
#endif

#define PAVONA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The screen of this computer for encoders made inside the session host.
void use_this_screen()
{
#ifdef PAVONA_X11
    kvsc::set_monitor_list_factory([] { return kvsc::mac::get_monitors(); });
    desktop::set_in_process_encoder_setup([](kvsc::encoder &e) {
        kvsc::encoder *enc = &e;
        e.set_driver_factory([enc] {
            auto *driver = new kvsc::mac::mac_driver([enc](std::function<void()> fn) { enc->run_on_executor(std::move(fn)); });
            return kvsc::driver_ref(driver);
        });
        e.set_whiteboard_factory([](bool local) { return kvsc::mac::create_whiteboard(local); });
    });
    // The system clipboard as a driver of its own: for streams this computer
    // watches, and for emptying it when the clipboard is switched off.
    kvsc::mac::use_mac_driver_clip();
    desktop::socket_session::set_clear_clipboard(&kvsc::clear_local_clipboard);
#endif
}

} // namespace

PAVONA_EXPORT int32_t load_plugin_v4(plugin_abi::init_ifc *host)
{
    const int r = desktop::load_plugin(host);
    if (r == 0)
        use_this_screen();
    return r;
}

PAVONA_EXPORT int KVSCStream()
{
    return desktop::kvsc_stream_entry();
}

PAVONA_EXPORT int KVSCDaemon()
{
    return daemon_service::kvsc_daemon_entry();
}
