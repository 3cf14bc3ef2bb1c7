// libFuzzer target: a viewer's bytes into the encoder over a small synthetic
// screen. An odd first byte puts the viewer's side of the handshake (3.8,
// security None, shared) before the rest, so the fuzzer reaches the
// messages; an even one leaves the handshake to the input. Any bytes are
// answered or end the session, never crash, and the encoder always drains.
#include <kvsc/encoder.h>
#include <kvsc/synthetic/synthetic_screen.h>
#include <kvsc/tests/support/quiet_transport.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        bytes = std::string("RFB 003.008\n\x01\x01", 14) + bytes;
    kvsc::synthetic::screen_config config;
    config.width = 48;
    config.height = 32;
    mirn::refc_obj<kvsc::synthetic::screen_driver> screen(new kvsc::synthetic::screen_driver(config));
    mirn::refc_obj<kvsc_test::quiet_transport> transport(new kvsc_test::quiet_transport);
    mirn::refc_obj<kvsc::encoder> enc(new kvsc::encoder(transport));
    enc->set_driver_factory([screen] { return kvsc::driver_ref(screen); });
    enc->set_whiteboard_factory([](bool) { return kvsc::whiteboard_ref(new kvsc::recording_whiteboard); });
    enc->start();
    enc->data(mirn::netbuf::from_string(bytes));
    QEL_FUZZ_CHECK(enc->drain(20000));
    enc->stop();
    QEL_FUZZ_CHECK(enc->drain(20000));
    return 0;
}
