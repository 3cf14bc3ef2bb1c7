#pragma once
// view_runner: the viewing side of one remote desktop. It owns the screen
// decoder, relays the decoder's bytes to the view's transport and the
// peer's protocol bytes to the decoder, publishes the decoder's reports on
// its own state node ("desktop" / "view.id_N") and turns the viewer GUI's
// options and the desktop socket's control commands into decoder calls and
// commands to the peer. It holds no picture and draws nothing: frames come
// from the host's frame allocator.
//
// Guarantees:
// - The transport, option-callback, debug-option and decoder references
//   are set in the constructor and taken out only by close, under one short
//   lock; every call works on a copy. After close stop and data do nothing,
//   a decoder callback that needs the transport throws mirn::exception
//   "get", and the option names are gone from the view node.
// - Options run on the decoder's queued executor, one at a time in arrival
//   order; every failure inside an option is swallowed and the answer is
//   null.
// - Close runs seven steps, each catching its own failure, so one failing
//   step never stops the later ones; a second close only deletes "pause".
// - The runner keeps itself alive until its decoder closes (the decoder
//   holds only a plain pointer to it); the destructor writes "state" =
//   "deleted", stops the view counter and lets no exception out.
// - Peer text shown as a message box is escaped for markup first; key and
//   clipboard bytes never reach the log.
#include "desktop_socket.h"

#include <kvsc/decoder.h>

#include <qel_light/common/state_notify_ifc.h>

#include <mutex>

namespace desktop {

// The viewer's rectangle from the "focus" option: text members "x", "y",
// "w", "h" as decimal int32 values; a missing member, one that is not text
// or not a number in range gives 0.
mirn_abi::Rect focus_rect(const qeljson::element &value);
// The decoder's two draw bits from the "options.draw" debug value.
uint32_t draw_bits(long long value);

class view_runner final : public kvsc::decoder::transport, public sink {
public:
    class options_state_callback;
    class debug_options;

    // The desktop socket's creation: a counted reference to the sink face.
    static sink_ref create(const socket_session_ref &session, const transport_ref &transport);
    ~view_runner() override;

    // kvsc::decoder::transport
    void send(mirn::netbuf bytes) override;
    void close() override;
    void message(const std::string &text) override;
    void record(mirn::netbuf bytes) override;
    mirn_abi::frame_handle create_frame(int32_t width, int32_t height, uint32_t picture,
                                        mirn_abi::input_event_ifc *input) override;
    void focus_region(const mirn_abi::Rect &rect) override;
    void desktop_size(int32_t width, int32_t height) override;
    void black_screen(bool on) override;
    void desktop_driver(uint32_t type) override;
    void server_name(const std::string &name) override;
    void unicode_state(bool keys, bool clipboard, uint32_t keyboard_mode, bool typing) override;
    void clipboard_state(bool on) override;
    void control_state(bool on) override;
    // The viewer's full-screen request; 0 asks the host's "fullscreen_event".
    void fullscreen_event(const int32_t *event);

    // sink; start() is the desktop socket's "alive".
    void stop() override;
    void data(const mirn::netbuf &bytes) override;
    std::string ioctl(const std::string &name, const std::string &value) override;
    void start() override;

    // The option callbacks' work (on the decoder's executor).
    void option(const std::string &name, const qeljson::element &value);
    // Quality and clipboard rules, shared by the options and the control
    // commands.
    void select_quality(std::string name);
    void clipboard_rule(bool wish, bool tell_peer);

    const std::string &node_name() const { return m_node_name; }
    uint32_t view_number() const { return m_number; }
    mirn::refc_obj<kvsc::decoder> decoder_ref();

private:
    view_runner(const socket_session_ref &session, const transport_ref &transport);
    void init();
    transport_ref transport_ref_();
    bool setting_on(const std::string &key) const;

    std::mutex m_lock;  // the four references below and the self reference
    plugin::state_counter m_active;
    plugin::state m_view;
    uint32_t m_number;
    uint32_t m_frame_serial = 0;  // the decoder's executor only
    std::string m_node_name;
    transport_ref m_transport;
    socket_session_ref m_session;
    mirn::refc_obj<kvsc::decoder> m_decoder;
    mirn::refc_obj<options_state_callback> m_options;
    mirn::refc_obj<debug_options> m_debug;
    mirn::refc_obj<view_runner> m_self;
};

} // namespace desktop
