#pragma once
// stream_runner: the sharing side of one desktop stream. It owns the
// stream's encoder (the encoder proxy when one can be made, else an
// encoder in this process), carries the encoder's bytes to the stream's
// transport, turns the encoder's events into commands, state keys and chat
// lines, and keeps the encoder's settings record.
//
// Guarantees:
// - The recursive mutex guards the settings record, the changed flag and
//   the options; state-tree writes and sends happen with it released.
// - Settings reach the encoder only when they changed, and only once the
//   runner has started (options set before start are sent once, at start).
// - A control request never blocks its caller: the question to the local
//   user runs on the scheduler pool and control switches when the answer
//   "ok" arrives; any other answer or a failure leaves control off.
// - close (from the encoder) unregisters the runner's callbacks and closes
//   the transport once; a close without a transport throws "get".
#include "desktop_socket.h"

#include <kvsc/encoder.h>
#include <kvsc/encoder_settings.h>

#include <functional>

namespace desktop {

// Makes the encoder for a runner; null when none can be made here (then
// the runner makes one in this process).
using encoder_maker = std::function<mirn::refc_obj<kvsc::encoder_ifc>(kvsc::encoder_ifc::transport *runner)>;
void set_encoder_maker(encoder_maker maker);
// Prepares an in-process encoder (its desktop driver) before it starts.
void set_in_process_encoder_setup(std::function<void(kvsc::encoder &)> setup);

// The name of a desktop driver id; empty for an unknown id.
std::string driver_name(uint32_t id);

// Parses "x=%d&y=%d&w=%u&h=%u" strictly into the packed 64-bit form;
// false and `why` (the log text) for a malformed value.
bool parse_select_region(const std::string &text, uint64_t &packed, std::string &why);

class stream_runner final : public kvsc::encoder_ifc::transport, public sink {
public:
    static sink_ref create(const socket_session_ref &session, const transport_ref &transport);
    ~stream_runner() override;

    // kvsc::encoder_ifc::transport
    void send(const mirn::netbuf &bytes) override;
    void close() override;
    void text_message(const std::string &message) override;
    void user_active(bool active) override;
    void notify() override {}
    void black_screen_end(uint64_t code) override;
    void desktop_driver_up(uint32_t id) override;
    void elevated() override;
    void region(int32_t x, int32_t y, int32_t w, int32_t h) override;
    void pause(int32_t type) override;

    // sink
    void stop() override;
    void data(const mirn::netbuf &bytes) override;
    void save_state(string_map &state) override;
    std::string ioctl(const std::string &name, const std::string &value) override;
    void start() override;

    void control_switch(bool enable);
    void clipboard_switch(bool enable, bool notify);
    kvsc::encoder_settings settings_copy();
    int32_t id() const { return m_id; }

private:
    class options_callback;
    class connection_callback;

    stream_runner(const socket_session_ref &session, const transport_ref &transport);
    void init();
    void apply_settings();  // under the mutex
    void apply_when_started();
    void control_request(const std::string &name);
    void connection_changed();
    void chat(const std::string &text);

    mirn::rec_mutex m_mutex;
    plugin::state_counter m_active;
    plugin::state m_state;
    int32_t m_id;
    kvsc::encoder_settings m_settings;
    bool m_changed = true;
    transport_ref m_transport;
    mirn::refc_obj<kvsc::encoder_ifc> m_encoder;
    socket_session_ref m_session;
    bool m_started = false;
    mirn::refc_obj<options_callback> m_options_cb;
    mirn::refc_obj<connection_callback> m_connection_cb;
    std::atomic<bool> m_elevated{false};
};

} // namespace desktop
