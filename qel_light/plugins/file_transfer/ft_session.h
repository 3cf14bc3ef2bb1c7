#pragma once
// ft::transfer_session: one per peer channel of the "file_transfer"
// plug-in. It owns the registry of the channel's transfers (by key,
// "send_<id>" and "recv_<id>"), the counts of acknowledgements still
// expected for transfers that have ended, the flags the peer's command
// messages set, and the references to the session program and the channel.
//
// Threads: received() and the command layer run on the channel's delivery
// thread, transfer steps on each transfer's own executor, the node
// callbacks on their caller's thread. The registry, the late counts and the
// two references are guarded by one recursive lock; sending and questions
// happen outside it. After release() nothing more reaches the peer; the
// transfers still registered end as cancelled.
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ft {

class transfer_impl;

struct file_transfer_list {
    bool ask = false;
    bool syncing = false;
    std::vector<std::string> paths;
};

class transfer_session : public mirn::refc_obj_class {
public:
    transfer_session(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *socket);
    ~transfer_session() override;

    plugin::state state; // the node "file_transfer"
    plugin::state root;  // the session's root state
    std::atomic<int32_t> live_transfers{0};
    std::atomic<bool> compression{false}, options{false}, pre_shutdown{false}, can_show_send_dialog{false};
    bool sending_disabled = false, receiving_disabled = false;

    void trans_add(const mirn::refc_obj<transfer_impl> &t);
    mirn::refc_obj<transfer_impl> trans_get(const std::string &key);
    void trans_clear(const std::string &key, int64_t count);
    // For a type 3 without a transfer: true when a late count was kept for
    // the key (it is decreased, and forgotten at zero).
    bool take_late(const std::string &key);
    int receiving_count();
    void send_sock(const mirn::netbuf &m);
    void release();
    bool released();

    // A question to the user interface (a state callback of the node),
    // waited for without limit; an answer that cannot be had is null.
    qeljson::element ask(const std::string &name, const std::map<std::string, std::string> &argument);
    void chat_append(const std::map<std::string, std::string> &line);
    void chat_line_status(const std::string &text);
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program();

    // Bounds of our own, counts of the system store that an administrator
    // may set: the most receiving transfers of a session at once (64, read
    // at each transfer start) and the most data a transfer holds while a
    // decision is pending (256 MiB, read when the transfer is made). Unset
    // or no positive number: the default.
    static constexpr const char *receive_max_key = "/qellight/file_transfer/max_receiving";
    static constexpr const char *held_max_key = "/qellight/file_transfer/held_max_bytes";
    static constexpr uint64_t default_receive_max = 64;
    static constexpr uint64_t default_held_max = uint64_t(256) << 20;
    static uint64_t receive_limit();
    static uint64_t held_limit();

private:
    mirn::rec_mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_socket;
    std::map<std::string, mirn::refc_obj<transfer_impl>> m_registry;
    std::map<std::string, int64_t> m_late;
    std::vector<mirn::refc_obj<transfer_impl>> m_all; // every transfer made, for the end
    bool m_released = false;
};

// A transfer message or command message from the peer (log tag "ft_main").
// Throws mirn::exception when the message is no transfer message.
void received(const mirn::refc_obj<transfer_session> &s, const mirn::netbuf &message);
// Reads a message as a command message and acts on it.
void received_command(const mirn::refc_obj<transfer_session> &s, const mirn::netbuf &message);
// Starts a sending transfer (log tag "file_transfer").
void transfer_start(const mirn::refc_obj<transfer_session> &s, const file_transfer_list &list);
// The start thread's work, on the caller's thread (the detached thread of
// transfer_start runs it); exposed for tests.
void run_start(const mirn::refc_obj<transfer_session> &s, file_transfer_list list);

} // namespace ft
