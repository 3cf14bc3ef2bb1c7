// libFuzzer target: the peer's commands that reach a view, through the
// command dispatcher and as the view runner's control commands. The first
// byte picks the command word, the rest is its packet; any bytes are
// handled or refused with an exception, never a crash, and a control
// command always answers the empty text.
#include <session/pavona_support.h>

#include <plugin/view_runner.h>

#include "fuzz_check.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace {

// Every word of the command dispatcher, the view's own control words, and
// one that nobody knows.
const char *const k_words[] = {
    "admin_pwd",          "clipboard",
    "desk_connection_closed_0", "desk_connection_closed_1",
    "desktop_driver",     "desktop_driver_up",
    "display_desktop",    "handles",
    "instant_view",       "local_user_active",
    "local_user_pasive",  "module_whiteboard_new",
    "module_whiteboard_new_2", "my_monitors",
    "ready",              "remote_control_disable",
    "remote_control_enable", "remote_stream_pause",
    "remote_stream_play", "req_black_screen",
    "req_control",        "req_control_f12",
    "req_reboot",         "res_black_screen",
    "restart_init",       "restart_stop",
    "restart_streaming",  "restart_streaming_view",
    "select_monitor",     "show_desktop",
    "show_desktop_control", "WhiteboardTimeout=1",
    "quality",            "direct_keys",
    "no_such_command"};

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

// Waits (bounded) until the view's decoder queue has run what the input
// left there: a view the input stopped closes on that queue, and that close
// posts its last release behind it. Unwaited, the last input's close may
// still run while the program exits.
void settle(const desktop::sink_ref &view)
{
    auto *runner = dynamic_cast<desktop::view_runner *>(view.get());
    mirn::refc_obj<kvsc::decoder> decoder = runner ? runner->decoder_ref() : mirn::refc_obj<kvsc::decoder>();
    if (!decoder)
        return;
    for (int round = 0; round < 2; ++round) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        decoder->run_on_executor([done] { done->set_value(); });
        if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return;
    }
}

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
    const desktop::sink_ref view = host->ch.socket->current_view();
    if (view) {
        try {
            QEL_FUZZ_CHECK(view->ioctl(word, rest).empty());
        } catch (const mirn::exception &) {
        }
    }
    try {
        host->ch.command(rest + pavona_test::enc_str(word));
    } catch (const mirn::exception &) {
    }
    settle(view);
    return 0;
}
