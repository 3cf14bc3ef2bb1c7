// libFuzzer target: the line records the host hands the chat plug-in
// ("chat.append": a packed name-to-text map), stored on the session's node
// and read back into the transcript. Any bytes are stored or refused,
// never a crash, and the stored lines stay within their limit.
#include "back_to_back.h"

#include <qel_light/plugins/chat/chat_plugin.h>

#include "fuzz_temp.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t k_lines = 50;

struct peers {
    std::string folder = qel_fuzz::make_temp_folder("chat-records-fuzz");
    builtin_test::back_to_back b{&plugin_chat::make_session, "chat_records_fuzz", folder};
    peers()
    {
        plugin_chat::set_line_limit(k_lines);
        b.client.keep_invoked = false;
        b.desk.keep_invoked = false;
        QEL_FUZZ_CHECK(b.negotiate());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static peers *p = new peers;
    if (size == 0 || size > 65536)
        return 0;
    builtin_test::program &side = data[0] & 1 ? p->b.client : p->b.desk;
    mirn::netbuf record = mirn::netbuf::from_string(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    const std::string name = "chat.append";
    side.invoke_callback(xapi_in<std::string>::from(&name), record.get_ptr());
    QEL_FUZZ_CHECK(p->b.drained());
    const plugin::state chat(side.state().get_state_ifc("chat").raw());
    qeljson::element lines;
    chat.state_get("lines", lines);
    QEL_FUZZ_CHECK(!lines.array_value() || lines.array_value()->size() <= k_lines);
    plugin_chat::transcript_of(lines);
    return 0;
}
