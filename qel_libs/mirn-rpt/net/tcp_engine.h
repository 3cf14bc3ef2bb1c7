#pragma once
// The TCP engine: the event threads and pools every TCP socket of the process
// shares, the six TCP settings and how a setting reaches a socket, the
// "tcpip::tcp..." control requests, and the resolver the connectors use.
//
// Contract:
// - netmt_tcpip_init (called once by the library start-up; in a plug-in's
//   copy bound to its host, deferred to the first use) creates, for
//   each hardware thread, one data event thread (a slot) and one accept
//   event thread, plus a resolver pool (20 threads, 100 ms idle) and a
//   connect pool (one thread per hardware thread, 500 ms idle). They live
//   until the process ends. Event threads are marked as threads on which the
//   library's global lock must never be taken.
// - A socket with descriptor fd belongs to slot fd mod cpu_count, a
//   listening socket to accept listener fd mod cpu_count; a connect attempt
//   and its connected socket therefore share one event thread.
// - A socket's settings store, a slot's global values and its live-socket
//   set are touched only on that slot's event thread (no locks). Setters
//   called elsewhere only post.
// - Settings: send_buffer (SO_SNDBUF), receive_buffer (SO_RCVBUF), no_delay,
//   keep_alive are applied to the socket only once set (the defaults are
//   never applied); max_send and max_unhandled are read by the writer and
//   the reader. A failure to apply a setting closes the connection.
#include "netmt_transport.h"
#include "socket_event_listener.h"

#include <mirn-rpt/core/executor.h>

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct addrinfo;
struct sockaddr;
struct sockaddr_storage;

namespace mirn {

// Switches the resolver's and the connectors' address log lines (on at start).
extern bool g_netmt_tcpip_resolver_log;

// The setters every TCP socket offers (posted to the socket's thread).
class tcp_socket_settings {
public:
    virtual ~tcp_socket_settings() = default;
    virtual void set_send_buffer(int bytes) = 0;
    virtual void set_receive_buffer(int bytes) = 0;
    virtual void set_no_delay(bool on) = 0;
    virtual void set_keep_alive(bool on) = 0;
    virtual void set_max_send(int bytes) = 0;
    virtual void set_max_unhandled(int bytes) = 0;
};

// Settings plus the socket's addresses; a null out-pointer is not wanted.
// Address with port is "a.b.c.d:port" or "[v6]:port".
class tcp_socket_interface : public tcp_socket_settings {
public:
    virtual void get_local_address(std::string *address, int *port, std::string *address_port) = 0;
    virtual void get_remote_address(std::string *address, int *port, std::string *address_port) = 0;
};

namespace tcpip_common {

enum setting_type : int32_t {
    send_buffer = 0,
    receive_buffer = 1,
    max_send = 2,
    no_delay = 3,
    keep_alive = 4,
    max_unhandled = 5,
};
inline constexpr int setting_count = 6;
// The defaults of the table: 131072, 131072, 2147483647, 0, 0, 524288.
int32_t default_setting(int type);

// The six setters through one set_setting(type, value).
template <class T>
class tcp_socket_settings : public T {
public:
    void set_send_buffer(int v) override { set_setting(send_buffer, v); }
    void set_receive_buffer(int v) override { set_setting(receive_buffer, v); }
    void set_no_delay(bool on) override { set_setting(no_delay, on ? 1 : 0); }
    void set_keep_alive(bool on) override { set_setting(keep_alive, on ? 1 : 0); }
    void set_max_send(int v) override { set_setting(max_send, v); }
    void set_max_unhandled(int v) override { set_setting(max_unhandled, v); }
    virtual void set_setting(int type, int32_t value) = 0;
};

class i_tcp_socket_apply_setting {
public:
    virtual ~i_tcp_socket_apply_setting() = default;
    // Stores the value and applies it, unless it is already stored.
    virtual void apply_setting_cb(int type, int32_t value) = 0;
    virtual void apply_to_socket(int type, int32_t value) = 0;
};

// The per-socket store of the six values, all absent at first.
class tcp_socket_apply_setting : public virtual i_tcp_socket_apply_setting {
public:
    void apply_setting_cb(int type, int32_t value) override;
    // The stored value, else the default (0 above type 5).
    int32_t get_setting(int type) const;

private:
    std::optional<int32_t> m_values[setting_count];
};

// A slot's global values and its live sockets (event thread only).
class tcp_socket_global_settings {
public:
    void apply_setting(int type, int32_t value, bool propagate);
    void add(i_tcp_socket_apply_setting *socket);
    void remove(i_tcp_socket_apply_setting *socket);
    size_t live_count() const { return m_sockets.size(); }

private:
    std::optional<int32_t> m_values[setting_count];
    std::set<i_tcp_socket_apply_setting *> m_sockets;
};

// Answers the TCP control requests ("tcpip::tcp", the setters and the
// address requests) through the target; false for anything else.
bool tcp_implement_ioctl(mirn::tcp_socket_interface *target, const std::string &request, std::string &answer);

// SO_SNDBUF or SO_RCVBUF to exactly size, in two passes (a kernel that
// scales the value is asked for the scaled-back size the second time);
// throws "Error in 'set_buffer'" when the size cannot be had.
void set_buffer(int fd, bool send, int size);

} // namespace tcpip_common

// One data event thread with its settings and scratch gather list.
struct tcpip_thread_slot {
    refc_obj<i_socket_event_listener> listener;
    tcpip_common::tcp_socket_global_settings global_settings;
    std::vector<iovec> iov;
    // The listener's thread, known once its first task ran.
    std::atomic<uint64_t> thread_id{0};
};

// The process's engine state (never destroyed).
struct tcpip_engine {
    int cpu_count = 1;
    std::vector<tcpip_thread_slot *> thread_slots;
    std::vector<refc_obj<i_socket_event_listener>> accept_listeners;
    thread_pool *resolver_pool = nullptr;
    thread_pool *connect_pool = nullptr;

    tcpip_thread_slot &slot_of(int fd) { return *thread_slots[static_cast<unsigned>(fd) % cpu_count]; }
    i_socket_event_listener &accept_listener_of(int fd)
    {
        return *accept_listeners[static_cast<unsigned>(fd) % cpu_count].get();
    }
    // Posts set_setting to every slot: stores it and, with apply_to_live,
    // applies it to the slot's live sockets.
    void set_global_setting(int type, int32_t value, bool apply_to_live);
};

// The engine, made by the start-up (or, in a plug-in's copy, on first use).
tcpip_engine &tcp_engine();

// getaddrinfo that retries once without AI_ADDRCONFIG and throws
// "getaddrinfo error: <code> '<text>'"; logs under "NetMT UNIX" when log
// and g_netmt_tcpip_resolver_log are set. The caller frees the result.
void netmt_getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result, bool log);
// "{ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=80}" and the like.
std::string format_sockaddr(const sockaddr *address);
std::string format_addrinfo(const addrinfo *entry);
// An IPv4-mapped AF_INET6 address becomes the AF_INET one, port kept.
void unmap_ipv4_address(sockaddr_storage *address);

// The resolver function the engine calls (the platform resolver unless
// replaced; tests replace it, null restores it).
using getaddrinfo_function = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
void set_netmt_getaddrinfo_function(getaddrinfo_function f);

} // namespace mirn
