#pragma once
// kvsc::proxy: the encoder and its transport as tagged messages, so that an
// encoder in another process looks local.
//
// A message is a netbuf of packed fields (mirn_packet) followed by its tag,
// an unsigned packed integer: the receiver pops the tag first, then the
// fields in reverse order. proxy::ifc turns every encoder call into one
// message, proxy::transport every transport callback; both hand it to
// send(tag, message) and return. Where the payload is the caller's buffer
// (the protocol bytes, the call arguments), the message shares its chunks
// and nothing but the tag is added, to a copy.
#include <kvsc/encoder.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>

namespace kvsc::proxy {

// Tags towards the streamer (the encoder's calls).
namespace to_streamer {
constexpr uint64_t keep_alive = 0, start = 5, data = 10, stop = 20, settings = 30, driver_action = 35,
                   whiteboard_mode = 40, call = 110;
}
// Tags towards the plug-in (the transport's callbacks).
namespace to_plugin {
constexpr uint64_t keep_alive = 0, log_line = 1, send_bytes = 10, close = 20, user_active = 30, notify = 40,
                   black_screen_end = 41, desktop_driver_up = 50, text_message = 60, elevated = 70, region = 80,
                   pause = 90, call_reply = 110;
}

// The message of one keep-alive: the sender's process id.
mirn::netbuf keep_alive_message(int32_t pid);
// Pops the tag of a received message (at most 8 bytes).
uint64_t pop_tag(mirn::netbuf &message);

class ifc : public encoder_ifc {
public:
    void stop() override;
    void data(const mirn::netbuf &bytes) override;
    void settings(const encoder_settings &settings) override;
    void start() override;
    void freeze() override;
    void set_annotation_mode(uint8_t mode) override;
    // Pushes the call id onto `args` and sends it; see the client.
    void call_proxy_function(mirn::netbuf &args) override = 0;

    virtual void send(uint64_t tag, const mirn::netbuf &message) = 0;
};

class transport : public encoder_ifc::transport {
public:
    void send(const mirn::netbuf &bytes) override;
    void close() override;
    void text_message(const std::string &text) override;
    void user_active(bool active) override;
    void notify() override;
    void black_screen_end(uint64_t value) override;
    void desktop_driver_up(uint32_t id) override;
    void elevated() override;
    void region(int32_t x, int32_t y, int32_t width, int32_t height) override;
    void pause(int32_t reason) override;

    virtual void send(uint64_t tag, const mirn::netbuf &message) = 0;
};

// The streamer's side of the table: runs one message from the plug-in on
// `encoder`. Throws mirn::exception for a failed message (unknown tag, bad
// fields, a stop); a call (tag 110) puts its reply in `reply` and returns
// true.
bool dispatch_to_encoder(uint64_t tag, mirn::netbuf &message, encoder_ifc &encoder, mirn::netbuf &reply,
                         const mirn::fmt_dbg &log);
// The plug-in's side: runs one message from the streamer (tags other than
// 0, 1 and 110) on the stream runner's transport.
void dispatch_to_transport(uint64_t tag, mirn::netbuf &message, encoder_ifc::transport &runner,
                           const mirn::fmt_dbg &log);

} // namespace kvsc::proxy
