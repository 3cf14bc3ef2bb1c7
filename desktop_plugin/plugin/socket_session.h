#pragma once
// The pieces of one desktop peer channel that every command and stream
// shares:
// - desktop::sink: what the socket keeps per stream id (stream runners,
//   views and their recording wrappers); calls come from host threads and
//   the socket executor, never under the socket's mutex.
// - desktop::plugin_caps: what the peer's plug-in announced ("handles");
//   written only by the command dispatcher, flags read without a lock, the
//   monitor containers only under the record's mutex.
// - desktop::socket_session: the channel's capabilities, the session's
//   state subtrees and the sending of commands to the peer's plug-in. Its
//   recursive mutex guards the transport and host references and the
//   socket's tables; no send and no host call is made while it is held.
//   After detach every send is dropped.
#include <kvsc/encoder.h>

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_program_ifc.h>

#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace desktop {

using string_map = std::map<std::string, std::string>;

class sink : public kvsc::sink_i {
public:
    // stop() and data(bytes) (the peer's protocol bytes) come from sink_i.
    virtual void save_state(string_map &) {}
    virtual std::string ioctl(const std::string &name, const std::string &value) = 0;
    virtual void start() = 0;

    string_map options;
};
using sink_ref = mirn::refc_obj<sink>;

struct monitor_rect {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
};

class plugin_caps : public mirn::refc_obj_class {
public:
    mirn::rec_mutex mutex;
    std::atomic<bool> can_handle_f12{false}, can_handle_unicode{false}, can_handle_admin{false},
        admin_active{false}, can_handle_black{false}, can_handle_clipboard{false}, is_admin{false},
        is_elevated{false}, is_vista{false};
    std::atomic<bool> restart_active{false}, can_handle_restart{false}, can_req_show_control{false},
        can_req_show_hi_color{false};
    std::vector<int32_t> monitor_ids;
    std::map<int32_t, monitor_rect> monitor_rects;
    std::atomic<bool> can_handle_reboot_norm{false}, can_handle_reboot_safe{false}, can_desktop_driver{false};
};

class socket_session : public mirn::refc_obj_class, public plugin::state {
public:
    // Reads the broadcast name, takes the "desktop" and root subtrees, makes
    // the root's settings view and sets the channel flags from `remote`.
    socket_session(plugin_abi::socket_trans *transport, plugin_abi::session_program_ifc *host, int32_t remote);

    void send_command(mirn::netbuf packet);
    void send_text_command(const std::string &text);
    void send_flag_command(const std::string &name, const std::string &argument, bool flag);
    void remote_stream_pause(int32_t type);
    void report_activity(bool control);
    void show_remote_message(const std::string &text);
    // `a` is the "to sharing side" flag the peer reads.
    void clipboard_changed(bool a, bool enabled, bool notify);
    void chat_status(const std::string &text);
    void chat_line(const string_map &line);
    void detach();

    mirn_abi::refc_obj<plugin_abi::session_program_ifc> host();
    mirn_abi::refc_obj<plugin_abi::socket_trans> transport();
    // Raw bytes through the host session's send (slot 11); false when gone.
    bool send_raw(const mirn::netbuf &bytes);

    mirn::rec_mutex mutex;
    std::string broadcast;
    std::atomic<int32_t> active_streams{0}, active_views{0};
    mirn::refc_obj<plugin_caps> caps;
    std::atomic<bool> cmd_channel{false}, rfb_channel{false}, basic_channel{false}, ready{false};
    plugin::state root;

    // The clipboard of this computer, emptied when the clipboard is
    // switched off (the desktop driver's clipboard; tests replace it).
    static void set_clear_clipboard(void (*fn)());

private:
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_host;
};
using socket_session_ref = mirn::refc_obj<socket_session>;

// Packet building: values pushed in the order given.
void push_str(mirn::netbuf &p, const std::string &s);
void push_bool(mirn::netbuf &p, bool b);
void push_i32(mirn::netbuf &p, int32_t v);
void push_i64(mirn::netbuf &p, int64_t v);
void push_u32(mirn::netbuf &p, uint32_t v);
std::string pop_str(mirn::netbuf &p);
bool pop_bool(mirn::netbuf &p);
int32_t pop_i32(mirn::netbuf &p);
int64_t pop_i64(mirn::netbuf &p);
// A count that the packet's remaining bytes could hold, each element at
// least `min_bytes`; a larger count is a malformed packet.
uint32_t pop_count(mirn::netbuf &p, uint32_t min_bytes);

} // namespace desktop
