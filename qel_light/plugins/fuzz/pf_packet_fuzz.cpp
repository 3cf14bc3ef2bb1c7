// libFuzzer target: the port forwarding packet decoder. Any bytes decode or
// throw mirn::exception, never crash; a decoded relay, acknowledgement,
// connect or close packet built again decodes to the same fields.
#include <qel_light/plugins/port_forward/pf_packets.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace plugin_port_forward;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mirn::netbuf b = mirn::netbuf::from_string(std::string(reinterpret_cast<const char *>(data), size));
    pf_packet p;
    try {
        p = decode(b);
    } catch (const mirn::exception &) {
        return 0;
    }
    mirn::netbuf again;
    if (p.command == "r") {
        mirn::netbuf copy = p.data;
        again = make_relay(copy, p.id);
    } else if (p.command == "a") {
        again = make_ack(p.count, p.id);
    } else if (p.command == "connect") {
        again = make_connect(p.port, p.text, p.id);
    } else if (p.command == "close") {
        again = make_close(p.id, p.text);
    } else {
        return 0;
    }
    const pf_packet q = decode(again);
    QEL_FUZZ_CHECK(q.command == p.command && q.id == p.id && q.count == p.count && q.port == p.port &&
                   q.text == p.text && q.data.to_string() == p.data.to_string());
    return 0;
}
