#pragma once
// One open end of a version-2 channel and its reading task (internal to the
// channel; users see mirn::ipc2::transport).
#include "ipc2.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace mirn::ipc2 {

class connection : public transport {
public:
    // Takes the descriptor over (-1 for a socket that could not be made).
    explicit connection(int fd);
    ~connection() override;

    bool send(const netbuf &message) override;
    void close() override;
    pid_t peer_pid() const override { return m_pid; }
    long peer_uid() const override { return m_uid; }

    // Hands the connection to `r`: on_connected, then the reading task on
    // r's executor. Without a receiver nothing reads.
    static void attach(const refc_obj<connection> &c, const refc_obj<receiver> &r);

private:
    static void read_loop(refc_obj<connection> c, refc_obj<receiver> r);
    // Shuts down and closes the descriptor; waits for sends in progress.
    void release_descriptor();

    // shared: the descriptor is in use; unique: it is being closed.
    std::shared_mutex m_life;
    std::mutex m_send; // whole frames, one at a time
    int m_fd;
    std::atomic<bool> m_shut{false};
    std::atomic<bool> m_reading{false};
    pid_t m_pid = -1;
    long m_uid = -1;
};

// Socket helpers shared by the server and the client side.
void set_blocking(int fd, bool blocking);
// SO_PEERCRED of a connected socket.
bool peer_credentials(int fd, pid_t &pid, uid_t &uid);
// Who may sit at the other end: root, our own user, or `also` (-1: none).
bool uid_admitted(uid_t uid, long also);
// Reader without a receive time-out, sender with the configured one.
void set_channel_timeouts(int fd);

} // namespace mirn::ipc2
