// libFuzzer target: one message of the encoder channel, decoded by both
// ends' dispatchers. Any bytes are handled or refused with mirn::exception,
// never a crash; a pause that reaches the stream runner is one it knows,
// and a call's reply always carries its id.
#include <plugin/kvsc_proxy.h>

#include <kvsc/tests/support/quiet_transport.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

class quiet_runner : public kvsc_test::quiet_transport {
public:
    void pause(int32_t type) override { QEL_FUZZ_CHECK(type >= -1 && type <= 2); }
};

class quiet_encoder : public kvsc::encoder_ifc {
public:
    void stop() override {}
    void data(const mirn::netbuf &) override {}
    void settings(const kvsc::encoder_settings &) override {}
    void start() override {}
    void freeze() override {}
    void set_annotation_mode(uint8_t) override {}
    void call_proxy_function(mirn::netbuf &args) override
    {
        std::string name;
        mirn_packet<std::string>::pop(args, name);
        if (name.empty())
            throw mirn::exception("empty");
    }
};

const mirn::fmt_dbg g_fuzz_log("ipc_fuzz", false);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    static auto *runner = new quiet_runner;
    static auto *encoder = new quiet_encoder;
    runner->add_reference();
    encoder->add_reference();
    try {
        mirn::netbuf m = mirn::netbuf::from_string(bytes);
        const uint64_t tag = kvsc::proxy::pop_tag(m);
        kvsc::proxy::dispatch_to_transport(tag, m, *runner, g_fuzz_log);
    } catch (const mirn::exception &) {
    }
    try {
        mirn::netbuf m = mirn::netbuf::from_string(bytes);
        const uint64_t tag = kvsc::proxy::pop_tag(m);
        mirn::netbuf reply;
        if (kvsc::proxy::dispatch_to_encoder(tag, m, *encoder, reply, g_fuzz_log)) {
            unsigned long long id = 0;
            mirn_packet<unsigned long long>::pop(reply, id);
            std::string result;
            mirn_packet<std::string>::pop(reply, result);
            QEL_FUZZ_CHECK(reply.empty());
        }
    } catch (const mirn::exception &) {
    }
    return 0;
}
