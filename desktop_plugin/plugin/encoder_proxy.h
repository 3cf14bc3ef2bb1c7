#pragma once
// The two ends of the encoder's local channel: the plug-in's client, which
// the stream runner holds as its encoder, and the streamer's server, which
// the real encoder holds as its transport.
//
// Guarantees (both ends):
// - Incoming messages are handled one at a time, in order, on the channel's
//   reading task (a scheduler-pool thread). A message that fails (bad
//   fields, unknown tag, a stop or close) logs "error: %1%" under the
//   endpoint's name ("ipc_<n>", n counting endpoints of this process from
//   1) and clears the link-alive flag; nothing is sent back and the channel
//   stays open until the keep-alive loop notices.
// - send runs on the caller's thread and never throws: without a channel
//   it logs "no connection established"; on a dead link it drops the
//   message; a failed write kills the link. The caller's buffer is not
//   changed (the tag goes onto a shared copy).
//
// Client (plug-in): construction listens on "kvsc_proxy_<pid>_<n>" and
// schedules the launch of "kvsc_stream" beside the plug-in library. It
// admits one connection, and only from the process it started. Messages
// are queued until the streamer's first keep-alive (registration), then
// flushed in order, later ones after them. Unless the streamer registers
// within 10 x 100 ms, or once the link dies, the launch task tears down:
// the stream runner's transport is closed (once), the channel closed,
// "done" logged and the streamer killed (SIGKILL) and reaped.
//
// Server (streamer): streamer_main connects to the name after "-ipc",
// relays every log line over the channel while connected, creates the
// encoder and keeps the link alive once a second until it dies; then it
// stops the encoder, closes the channel and returns 0.
#include "kvsc_proxy.h"

#include <ipc2/ipc2.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace desktop {

class encoder_proxy_base : public mirn::ipc2::receiver {
public:
    encoder_proxy_base();
    ~encoder_proxy_base() override;

    void on_connected(const mirn::refc_obj<mirn::ipc2::transport> &t) override;
    void on_received(mirn::netbuf &message) override;
    void on_disconnected() override;
    mirn::executor executor() override { return mirn::scheduler_pool(); }

    virtual void handle(uint64_t tag, mirn::netbuf &message) = 0;
    // The base's send (see the guarantees above); true when the message
    // was written.
    bool send_now(uint64_t tag, const mirn::netbuf &message);
    void keep_alive();

    bool link_alive() const { return m_alive.load(); }
    const std::string &name() const { return m_name; }
    // Shuts the channel down; harmless when there is none.
    void close_channel();

protected:
    bool connected() const;
    std::string m_name;
    mirn::fmt_dbg m_log;
    std::atomic<bool> m_alive{true};
    std::unique_ptr<mirn::ipc2::server> m_server;
    mutable std::mutex m_channel_lock;
    mirn::refc_obj<mirn::ipc2::transport> m_channel;
};

class encoder_proxy_client final : public kvsc::proxy::ifc, public encoder_proxy_base {
public:
    using runner_ref = mirn::refc_obj<kvsc::encoder_ifc::transport>;
    // Starts the streamer for `runner`; see the guarantees above.
    static mirn::refc_obj<kvsc::encoder_ifc> create(kvsc::encoder_ifc::transport *runner);

    // kvsc::proxy::ifc
    void send(uint64_t tag, const mirn::netbuf &message) override;
    // Blocks for the streamer's answer: returns when the remote function
    // ran, throws its failure text, or "/timeout" after the call time-out.
    void call_proxy_function(mirn::netbuf &args) override;

    bool admit_peer(pid_t pid) override;
    void handle(uint64_t tag, mirn::netbuf &message) override;

    const std::string &ipc_name() const { return m_ipc_name; }
    bool registered() const { return m_registered.load(); }
    // The started streamer's process id; 0 before the start, -1 when it
    // could not be started.
    pid_t streamer_pid();

    // The launcher's path for a client; tests put another program there.
    static void set_launcher_path(std::function<std::string()> path);
    // How long a new client waits for its streamer's registration (1000 ms,
    // in 100 ms steps); tests of other behaviour widen it on a busy machine.
    static void set_registration_window_ms(int ms);
    // How long a synchronous call waits (10000 ms).
    static int64_t call_timeout_ms();
    static void set_call_timeout_ms(int64_t ms);

private:
    explicit encoder_proxy_client(kvsc::encoder_ifc::transport *runner);
    void flush();
    void launch();
    void teardown();

    std::string m_ipc_name;
    std::mutex m_lock; // the queue, the sender, the runner
    std::deque<std::pair<uint64_t, mirn::netbuf>> m_queue;
    bool m_direct = false;
    std::atomic<bool> m_registered{false};
    runner_ref m_runner;
    mirn::errlog m_relay{""};
    // The started streamer's pid (0 until known, -1 when none will be).
    std::mutex m_pid_lock;
    std::condition_variable m_pid_known;
    pid_t m_streamer_pid = 0;
};

class encoder_proxy_server final : public kvsc::proxy::transport, public encoder_proxy_base {
public:
    encoder_proxy_server() = default;

    using kvsc::proxy::transport::send;
    void send(uint64_t tag, const mirn::netbuf &message) override { send_now(tag, message); }
    void handle(uint64_t tag, mirn::netbuf &message) override;

    void set_encoder(const mirn::refc_obj<kvsc::encoder_ifc> &e);
    mirn::refc_obj<kvsc::encoder_ifc> take_encoder();

private:
    std::mutex m_encoder_lock;
    mirn::refc_obj<kvsc::encoder_ifc> m_encoder;
};

// The streamer's main routine (reads the process's own arguments): 421
// without a channel name, else 0 once the link has ended.
int streamer_main();
// Prepares the streamer's encoder (its desktop driver and overlay) before
// it is used.
void set_streamer_encoder_setup(std::function<void(kvsc::encoder &)> setup);
// Stops relaying this process's log lines over the channel; they go to
// the log file again.
void relay_hook_off();
// The encoder maker that gives every stream runner a client.
mirn::refc_obj<kvsc::encoder_ifc> make_encoder_proxy(kvsc::encoder_ifc::transport *runner);

} // namespace desktop
