#pragma once
// An encoder transport that takes everything and does nothing with it: the
// base of the transports of tests, benchmarks and fuzz targets that keep or
// count only what they look at.
#include <kvsc/encoder.h>

#include <cstdint>
#include <string>

namespace kvsc_test {

class quiet_transport : public kvsc::encoder_ifc::transport {
public:
    void send(const mirn::netbuf &) override {}
    void close() override {}
    void text_message(const std::string &) override {}
    void user_active(bool) override {}
    void notify() override {}
    void black_screen_end(uint64_t) override {}
    void desktop_driver_up(uint32_t) override {}
};

} // namespace kvsc_test
