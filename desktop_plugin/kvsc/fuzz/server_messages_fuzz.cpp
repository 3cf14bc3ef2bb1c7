// libFuzzer target: a server's bytes into the decoder. An odd first byte
// puts a server's side of the handshake (3.8, security None, a 16x8
// desktop) before the rest, so the fuzzer reaches the messages; an even one
// leaves the handshake to the input. Any bytes are drawn or end the
// session, never crash, and no frame is asked for of a negative size or
// beyond the largest desktop a server may announce.
#include <kvsc/decoder.h>
#include <kvsc/synthetic/memory_frame.h>
#include <kvsc/wire.h>

#include "fuzz_check.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace {

class quiet_transport : public kvsc::decoder::transport {
public:
    void send(mirn::netbuf) override {}
    void close() override {}
    mirn_abi::frame_handle create_frame(int32_t width, int32_t height, uint32_t, mirn_abi::input_event_ifc *) override
    {
        // An empty desktop is let through unless the size check's flag is on.
        QEL_FUZZ_CHECK(width >= 0 && height >= 0 && width <= kvsc::decoder::max_side &&
                       height <= kvsc::decoder::max_side &&
                       int64_t(width) * height <= kvsc::decoder::max_pixels);
        // Drawing is what is fuzzed, not the size of the picture.
        if (int64_t(width) * height > (int64_t(1) << 20))
            return mirn_abi::frame_handle();
        return mirn_abi::frame_handle(new kvsc::synthetic::memory_frame(width, height, 4, {}));
    }
};

// Waits (bounded) until everything posted so far, a timed request on the
// scheduler's thread included, has run.
void drain(kvsc::decoder &d)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    d.run_on_executor([done] { done->set_value(); });
    QEL_FUZZ_CHECK(ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
}

// A server's side of the handshake: 3.8, security None accepted, a 16x8
// desktop in the default format.
std::string handshake()
{
    kvsc::stream_out_nb out;
    kvsc::server_init init;
    init.width = 16;
    init.height = 8;
    init.name = "desk";
    kvsc::write_server_init(out, init);
    out.flush();
    return std::string("RFB 003.008\n\x01\x01\0\0\0\0", 18) + out.buffer().to_string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        bytes = handshake() + bytes;
    quiet_transport transport;
    mirn::refc_obj<kvsc::decoder> d = kvsc::decoder::create(transport);
    d->set_pixel_format("ZRLE_24");
    d->set_focus(true);
    d->receive(mirn::netbuf::from_string(bytes));
    drain(*d);
    d->stop();
    drain(*d);
    return 0;
}
