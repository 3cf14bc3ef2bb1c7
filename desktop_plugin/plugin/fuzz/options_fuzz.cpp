// libFuzzer target: the local side's answers and options that reach the
// desktop plug-in as JSON values: the named callbacks of the "desktop"
// state (through the state tree, as the host invokes them) and the user's
// answer to the consent question. The first byte picks the name, the rest
// is the value's JSON text; any value is handled or refused, never a
// crash, and an "admin_enable" that carries credentials always names a
// domain.
#include <session/pavona_support.h>

#include <plugin/desktop_socket.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char *const k_names[] = {"request",          "stream",          "admin_enable",
                               "restart_enable",   "restart_stop",    "req_reboot",
                               "req_black_screen", "set_whiteboard_timeout", "no_such_option",
                               "consent_answer"};

struct options_host {
    pavona_test::stream_capture streams;
    pavona_test::channel ch{10, false};
    options_host()
    {
        pavona_test::set_permission(ch.program.node, "desktop.view", true);
        pavona_test::set_permission(ch.program.node, "desktop.stream", true);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static options_host *host = new options_host;
    if (size == 0 || size > 65536)
        return 0;
    const std::string name = k_names[data[0] % (sizeof k_names / sizeof k_names[0])];
    qeljson::element value;
    try {
        qeljson::element::parse_json(value, reinterpret_cast<const char *>(data) + 1, size - 1);
    } catch (const mirn::exception &) {
        return 0;
    }
    host->ch.clear();
    if (name == "consent_answer") {
        desktop::handle_streaming_request_response(host->ch.socket, &value);
    } else {
        try {
            host->ch.desk().state_callback_invoke(name, value).sync(5000, true);
        } catch (const mirn::exception &) {
        }
    }
    if (name == "admin_enable") {
        // Popped from the end: user, domain, password, then the flag.
        std::string p = host->ch.last_command("admin_pwd");
        QEL_FUZZ_CHECK(!p.empty());
        pavona_test::take_str(p);
        const std::string domain = pavona_test::take_str(p);
        pavona_test::take_str(p);
        const bool no_credentials = p.back() == 'T';
        QEL_FUZZ_CHECK(no_credentials || !domain.empty());
    }
    std::lock_guard<std::mutex> l(host->streams.lock);
    for (auto &s : host->streams.made)
        s->stop();
    host->streams.made.clear();
    return 0;
}
