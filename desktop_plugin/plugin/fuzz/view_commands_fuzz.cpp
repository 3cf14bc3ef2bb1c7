// libFuzzer target: the peer's commands that reach a view, through the
// command dispatcher and as the view runner's control commands. The first
// byte picks the command word, the rest is its packet; any bytes are
// handled or refused with an exception, never a crash, and a control
// command always answers the empty text.
#include <session/pavona_support.h>

#include <plugin/view_runner.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char *const k_words[] = {"clipboard",          "desktop_driver_up",     "res_black_screen",
                               "remote_stream_pause", "remote_stream_play",    "remote_control_enable",
                               "remote_control_disable", "local_user_active",  "local_user_pasive",
                               "quality",            "direct_keys",           "display_desktop",
                               "desk_connection_closed_0", "no_such_command"};

struct view_host {
    pavona_test::channel ch{10, true};
    view_host()
    {
        pavona_test::set_permission(ch.program.node, "desktop.view", true);
        open();
    }
    void open()
    {
        ch.command(pavona_test::enc_int(3) + pavona_test::enc_int(0) + pavona_test::enc_str("display_desktop"));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static view_host *host = new view_host;
    if (size == 0)
        return 0;
    const std::string word = k_words[data[0] % (sizeof k_words / sizeof k_words[0])];
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (!host->ch.socket->current_view())
        host->open();
    if (desktop::sink_ref view = host->ch.socket->current_view()) {
        try {
            QEL_FUZZ_CHECK(view->ioctl(word, rest).empty());
        } catch (const mirn::exception &) {
        }
    }
    try {
        host->ch.command(rest + pavona_test::enc_str(word));
    } catch (const mirn::exception &) {
    }
    return 0;
}
