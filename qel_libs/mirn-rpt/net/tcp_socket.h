#pragma once
// The TCP socket transport: one connected, non-blocking TCP socket as an
// i_netmt_transport.
//
// Contract:
// - Everything the socket does with its descriptor runs on its slot's event
//   thread (get_executor()), which also calls the sink: received(), then
//   queue_empty() each time a write pass empties a non-empty send queue,
//   and error() once when the connection ends ("disconnect", "remote
//   closed", a system error of "socket_event"/"recv" or "flush_send_"/
//   "send", or a failed setting). Sink exceptions are dropped.
// - send(), disconnect(), the setters and "tcpip::tcp::close_write" only
//   post, from any thread; they take effect in posting order. A send's
//   completion is released once its buffer is written in full, or when the
//   buffer is dropped (closed first, or a half-close was asked for first).
// - Writes: a send is written once the tasks already queued on the event
//   thread have run, before the thread polls again; one sendmsg gathers the
//   chunks of every queued buffer in order, without copying, up to 65535
//   bytes (or max_send, if smaller) per call. Any other operation first
//   writes what was sent before it.
// - Reads: at most the waiting byte count (at least 1) per readiness event.
//   Each delivered buffer carries a token while max_unhandled is above 0;
//   reading pauses once the bytes of live tokens exceed max_unhandled and
//   resumes when releases bring them below it (or to 0). A count equal to
//   the limit flips nothing. With max_unhandled 0 the tokens are empty.
// - Ownership: the listener's watch holds the socket, so it lives until the
//   connection ends; the socket drops its sink (and the watch) when it ends.
//   A socket destroyed without having been initialised closes its
//   descriptor and tells nobody.
// - "tcpip::tcp_settings_string" waits for the event thread; called on that
//   thread it is answered inline.
// - With the process-wide no-delay default on (socket::g_nodelay), init
//   stores and applies no_delay 1 before the slot's global values, so every
//   connected and accepted socket starts with TCP_NODELAY; a setter may
//   still switch it off.
#include "tcp_engine.h"

#include <sys/socket.h>

#include <atomic>
#include <deque>

struct msghdr;

namespace mirn {

// The system calls the transport reads and writes with (tests inject short
// writes, EAGAIN and EINTR). Null entries restore the system's.
struct tcp_io_functions {
    ssize_t (*sendmsg)(int fd, const struct msghdr *message, int flags) = nullptr;
    ssize_t (*recv)(int fd, void *buffer, size_t length, int flags) = nullptr;
};
void set_tcp_io_functions(const tcp_io_functions &functions);

// The pacing rules, in 64 bits so that a limit near 2^31 plus a read of up
// to the waiting byte count never wraps the count of unhandled bytes.
namespace tcp_pacing {
// Whether reading is paused with `count` bytes of live tokens: it pauses
// above `limit`, resumes below it (or at 0), and the limit itself flips
// nothing. A limit of 0 or less never pauses.
bool paused(bool was_paused, int64_t limit, int64_t count);
// Whether releasing `size` bytes, which left `count` live, should wake the
// reader: at 0, or when the release took the count below the limit.
bool release_resumes(int64_t limit, int64_t count, int64_t size);
} // namespace tcp_pacing

namespace tcpip_common {
class tcp_socket : public virtual tcp_socket_settings<mirn::tcp_socket_interface>,
                   public virtual tcp_socket_apply_setting,
                   public virtual i_netmt_transport {};
} // namespace tcpip_common

class tcp_socket : public virtual tcpip_common::tcp_socket, public virtual i_socket_event_listener::i_sink {
public:
    // Takes ownership of a connected descriptor (already non-blocking).
    explicit tcp_socket(int fd);
    ~tcp_socket() override;

    // On the socket's event thread, before the transport is handed out:
    // reads the addresses, joins the slot's live sockets and starts reading.
    // Throws "init"/"getsockname" or "getpeername".
    void init(const char *label);
    // The sink the transport delivers to (set inside connected()).
    refc_obj<i_netmt_sink> &sink() { return m_sink; }

    void get_local_address(std::string *address, int *port, std::string *address_port) override;
    void get_remote_address(std::string *address, int *port, std::string *address_port) override;
    void set_setting(int type, int32_t value) override;
    executor get_executor() override;
    void ioctl(const std::string &request, std::string &answer) override;
    void send(netbuf &data, netmt_packet_handled &completion) override;
    using i_netmt_transport::send;
    void disconnect() override;
    void apply_to_socket(int type, int32_t value) override;
    void on_event() override;

    int32_t current_setting(int type) const { return get_setting(type); }

private:
    struct operation;
    struct packet_handled;
    struct pending {
        netbuf data;
        netmt_packet_handled completion;
    };

    void post(int kind, netbuf *data, netmt_packet_handled *completion, int type, int32_t value);
    void run_operation(operation &op);
    void handle_event(bool from_poll);
    void flush_send_();
    void check_close_write_();
    void update_read_pause(int64_t limit, int64_t count);
    void update_interest();
    void close_with_error(const exception &e);
    void settings_string(std::string &answer);
    bool check_hang_up();
    static void address_of(const sockaddr_storage &s, std::string *address, int *port, std::string *address_port);

    bool m_closed = false;
    int m_fd;
    bool m_reading_paused = false;
    // 64 bits: a limit near 2^31 never wraps the count.
    std::atomic<int64_t> m_unhandled{0};
    // Set by the socket's thread before it pauses reading: a release that
    // finds it clear has no paused reader to wake, so it posts no resume.
    std::atomic<bool> m_pause_seen{false};
    bool m_want_write = false;
    // A flush task is queued on the event thread for what was sent since
    // the last write pass.
    bool m_flush_due = false;
    bool m_close_write_requested = false;
    bool m_close_write_done = false;
    bool m_unwatched = false; // the peer hung up while reading was paused
    tcpip_thread_slot *m_slot;
    refc_obj<i_socket_event_listener::i_registration> m_registration;
    refc_obj<i_netmt_sink> m_sink;
    std::deque<pending> m_send_queue;
    sockaddr_storage m_local{};
    sockaddr_storage m_remote{};
};

} // namespace mirn
