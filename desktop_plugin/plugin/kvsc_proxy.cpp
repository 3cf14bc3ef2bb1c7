#include "kvsc_proxy.h"

#include <kvsc/encoder_settings.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

namespace kvsc::proxy {

namespace {

template <class T>
void push(mirn::netbuf &m, const T &v)
{
    mirn_packet<T>::push(m, v);
}

template <class T>
T pop(mirn::netbuf &m)
{
    T v{};
    mirn_packet<T>::pop(m, v);
    return v;
}

[[noreturn]] void fail() { throw mirn::exception::function("received_ipc"); }

[[noreturn]] void unknown(uint64_t tag, const mirn::fmt_dbg &log)
{
    log.fmt_verbose("unknown tag %1%", static_cast<unsigned long long>(tag));
    fail();
}

} // namespace

mirn::netbuf keep_alive_message(int32_t pid)
{
    mirn::netbuf m;
    push<int>(m, pid);
    return m;
}

uint64_t pop_tag(mirn::netbuf &message) { return pop<unsigned long long>(message); }

// --- the encoder's calls ---

void ifc::stop() { send(to_streamer::stop, mirn::netbuf()); }
void ifc::data(const mirn::netbuf &bytes) { send(to_streamer::data, bytes); }
void ifc::settings(const encoder_settings &s)
{
    mirn::netbuf m;
    encoder_settings_push(m, s);
    send(to_streamer::settings, m);
}
void ifc::start() { send(to_streamer::start, mirn::netbuf()); }
void ifc::freeze() { send(to_streamer::driver_action, mirn::netbuf()); }
void ifc::set_annotation_mode(uint8_t mode)
{
    mirn::netbuf m;
    push<unsigned short>(m, mode);
    send(to_streamer::whiteboard_mode, m);
}

// --- the transport's callbacks ---

void transport::send(const mirn::netbuf &bytes) { send(to_plugin::send_bytes, bytes); }
void transport::close() { send(to_plugin::close, mirn::netbuf()); }
void transport::text_message(const std::string &text)
{
    mirn::netbuf m;
    push(m, text);
    send(to_plugin::text_message, m);
}
void transport::user_active(bool active)
{
    mirn::netbuf m;
    push(m, active);
    send(to_plugin::user_active, m);
}
void transport::notify() { send(to_plugin::notify, mirn::netbuf()); }
void transport::black_screen_end(uint64_t value)
{
    mirn::netbuf m;
    push<long long>(m, static_cast<long long>(value));
    send(to_plugin::black_screen_end, m);
}
void transport::desktop_driver_up(uint32_t id)
{
    mirn::netbuf m;
    push<long long>(m, id);
    send(to_plugin::desktop_driver_up, m);
}
void transport::elevated() { send(to_plugin::elevated, mirn::netbuf()); }
void transport::region(int32_t x, int32_t y, int32_t width, int32_t height)
{
    mirn::netbuf m;
    for (int v : {x, y, width, height})
        push<int>(m, v);
    send(to_plugin::region, m);
}
void transport::pause(int32_t reason)
{
    mirn::netbuf m;
    push<int>(m, reason);
    send(to_plugin::pause, m);
}

// --- dispatchers ---

bool dispatch_to_encoder(uint64_t tag, mirn::netbuf &m, encoder_ifc &encoder, mirn::netbuf &reply,
                         const mirn::fmt_dbg &log)
{
    switch (tag) {
    case to_streamer::start:
        log.fmt_verbose("start");
        encoder.start();
        return false;
    case to_streamer::data:
        encoder.data(m);
        return false;
    case to_streamer::stop:
        log.fmt_verbose("broken");
        encoder.stop();
        fail();
    case to_streamer::settings: {
        encoder_settings s;
        encoder_settings_pop(m, s);
        if (!m.empty()) {
            log.fmt_verbose("encoder settings not empty");
            fail();
        }
        encoder.settings(s);
        return false;
    }
    case to_streamer::driver_action:
        encoder.freeze();
        return false;
    case to_streamer::whiteboard_mode:
        encoder.set_annotation_mode(static_cast<uint8_t>(mirn::packet_pop_unsigned(m, 1)));
        return false;
    case to_streamer::call: {
        const unsigned long long id = pop<unsigned long long>(m);
        log.fmt_verbose("calling proxy: %1%", id);
        std::string result;
        try {
            encoder.call_proxy_function(m);
        } catch (const mirn::exception &e) {
            log.fmt_verbose("proxy throws exception: %1%", e.description());
            result = e.description();
        }
        log.fmt_verbose("rpc done: %1%", id);
        reply = mirn::netbuf();
        push(reply, result);
        push(reply, id);
        return true;
    }
    default:
        unknown(tag, log);
    }
}

void dispatch_to_transport(uint64_t tag, mirn::netbuf &m, encoder_ifc::transport &runner, const mirn::fmt_dbg &log)
{
    switch (tag) {
    case to_plugin::send_bytes:
        runner.send(m);
        return;
    case to_plugin::close:
        log.fmt_verbose("disconnecting");
        runner.close();
        fail();
    case to_plugin::user_active: {
        const bool active = pop<bool>(m);
        log.fmt_verbose("user_active %1%", active ? "true" : "false");
        runner.user_active(active);
        return;
    }
    case to_plugin::notify:
        runner.notify();
        return;
    case to_plugin::black_screen_end:
        runner.black_screen_end(static_cast<uint64_t>(pop<long long>(m)));
        return;
    case to_plugin::desktop_driver_up:
        runner.desktop_driver_up(static_cast<uint32_t>(pop<long long>(m)));
        return;
    case to_plugin::text_message:
        runner.text_message(pop<std::string>(m));
        return;
    case to_plugin::elevated:
        runner.elevated();
        return;
    case to_plugin::region: {
        const int h = pop<int>(m), w = pop<int>(m), y = pop<int>(m), x = pop<int>(m);
        runner.region(x, y, w, h);
        return;
    }
    case to_plugin::pause: {
        const int type = pop<int>(m);
        if (type < -1 || type > 2) {
            log.fmt_verbose("unknown pause type %1%", type);
            fail();
        }
        runner.pause(type);
        return;
    }
    default:
        unknown(tag, log);
    }
}

} // namespace kvsc::proxy
