// The C entries Pavona exports: the session host's and its launchers'.
#include "encoder_proxy.h"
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

// The screen of this computer for an encoder: its capture driver and its
// annotation overlay.
void capture_this_screen(kvsc::encoder &e)
{
#ifdef PAVONA_X11
    kvsc::encoder *enc = &e;
    e.set_driver_factory([enc] {
        auto *driver = new kvsc::mac::mac_driver([enc](std::function<void()> fn) { enc->run_on_executor(std::move(fn)); });
        return kvsc::driver_ref(driver);
    });
    e.set_whiteboard_factory([](bool local) { return kvsc::mac::create_whiteboard(local); });
#else
    (void)e;
#endif
}

// The session host's side: every stream's encoder runs in a streamer
// process of its own, so a fault in capture never ends the session.
void use_this_screen()
{
    desktop::set_encoder_maker(&desktop::make_encoder_proxy);
#ifdef PAVONA_X11
    kvsc::set_monitor_list_factory([] { return kvsc::mac::get_monitors(); });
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
#ifdef PAVONA_X11
    kvsc::set_monitor_list_factory([] { return kvsc::mac::get_monitors(); });
#endif
    desktop::set_streamer_encoder_setup(&capture_this_screen);
    desktop::set_streamer_main(&desktop::streamer_main);
    return desktop::kvsc_stream_entry();
}

PAVONA_EXPORT int KVSCDaemon()
{
    return daemon_service::kvsc_daemon_entry();
}
