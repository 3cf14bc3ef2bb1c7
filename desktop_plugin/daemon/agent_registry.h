#pragma once
// daemon_impl::agent_registry: the root service's side of its session
// agents. It accepts the agents' connections on the local socket
// "<service name>_hlp" (0666: every user's agent connects; each peer's uid
// is read from the connection), keeps one agent per uid and the uids whose
// agent reports its session on the console, runs programs through them
// (run()), and kills the session-bound processes of users who left the
// console.
//
// Threads: the acceptor thread and one reading thread per connection only
// post onto the service executor given at construction, on which every
// other operation runs; nothing here takes a lock but the connection
// list and the count of each connection's frames in flight. Nothing on the
// service executor waits for a peer: the console's owner is looked up when
// the console watch reports a change (on the watch's thread) and kept; a
// run request is written without waiting, and an agent whose socket has no
// room for it is dropped. A connection sending a frame above 1 MiB is
// ended; a uid may hold at most 4 connections; a connection has at most
// max_frames_in_flight frames posted and not yet handled (its reading
// waits for room), and its console reports fold into one: a report that
// comes while an earlier one is still queued only replaces its value.
//
// A connection's uid is the one its peer had when it was accepted, kept
// with the connection itself: its descriptor stays open while the
// connection is listed, so a number closed and taken again by a newer
// connection never carries the older one's bookkeeping. Only the console
// owner's agent counts as on the console.
//
// A run goes to the chosen uid only when that is the requester's
// ("DAEMON_PIPE_UID") or 0 (the login window), unless the requester is
// root: nobody's instance lands in another user's session.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace daemon_impl {

using string_map = std::map<std::string, std::string>;

// One agent connection: the descriptor (closed when the last holder lets
// the session go) and its peer's uid at accept.
class asession : public mirn::refc_obj_class {
public:
    asession(int fd, uint32_t uid) : uid(uid), fd(fd) {}
    ~asession() override;
    const uint32_t uid;
    const int fd;
    std::map<std::string, mirn::fut<int>> pending;
    // Service executor: whether the agent's last console report said on.
    bool claims_console = false;
    // Reading thread and service executor: the newest console report not
    // yet handled, and whether a task to handle it is queued.
    std::atomic<bool> newest_claim{false};
    std::atomic<bool> claim_queued{false};
    // Frames posted and not yet handled (under the registry's frame lock).
    size_t frames_in_flight = 0;
};

class agent_registry {
public:
    // The process's registry: the service executor, the socket beside the
    // helper's IPC endpoint; made on first use.
    static agent_registry &get();

    struct options {
        mirn::executor on;
        std::string socket_name;
        // Who owns the console now, in one look that never waits: a uid,
        // or -1 when nobody does or nobody can tell.
        std::function<long()> console_owner;
        // Touches the agents' watch file; empty: no watch file.
        std::function<void()> touch;
        // Schedules fn on the executor after ms.
        std::function<void(int64_t ms, std::function<void()> fn)> later;
        // Watched from start(): every change (an owner change too) calls
        // console_changed. Empty: not watched.
        std::string console_device;
        // Also calls console_changed on every change it reports (the login
        // manager's seats on a real machine); empty: none.
        std::function<std::shared_ptr<void>(std::function<void()> changed)> watch_logins;
        // Tests: called on a connection's reading thread with "serve" when
        // it starts, "forget" once its reading ended and "forgotten" once
        // it has left the list.
        std::function<void(const char *step, int fd)> step;
    };
    explicit agent_registry(options o);
    ~agent_registry();
    agent_registry(const agent_registry &) = delete;
    agent_registry &operator=(const agent_registry &) = delete;

    static constexpr size_t max_frames_in_flight = 16;

    // The socket and the acceptor thread, and the console's owner looked up
    // once; throws "acceptor" "pipe"/"socket".
    void start();
    // Ends the acceptor and every connection and waits for their threads.
    void stop();
    const std::string &socket_path() const { return m_path; }
    // From the console watches' threads (and tests): looks the console's
    // owner up again, then has the service executor take the agents'
    // reports for the new owner and run check_console.
    void console_changed();
    // The owner as last looked up; -1: nobody.
    long console_owner() const { return m_owner.load(); }

    // --- on the service executor ---
    mirn::fut<int> run(const std::string &key, const string_map &options, const std::string &program,
                       const std::vector<std::string> &args);
    void set_agent(const mirn::refc_obj<asession> &s, bool active);
    void handle_message(const mirn::refc_obj<asession> &s, const std::string &frame);
    void check_console();
    // Session-bound processes by uid, each with its process handle (taken
    // over); adding runs the clean-up.
    void session_bound(bool add, int pid, uint32_t uid, int pidfd = -1);
    void cleanup();
    const std::set<uint32_t> &console_uids() const { return m_console; }
    bool has_agent(uint32_t uid) const { return m_agents.count(uid) != 0; }
    size_t session_bound_count(uint32_t uid) const;

private:
    void accept_loop();
    void serve(const mirn::refc_obj<asession> &s);
    // Posts fn for the connection once it has a frame's room in flight.
    void post_frame(const mirn::refc_obj<asession> &s, std::function<void()> fn);
    bool owns_console(uint32_t uid) const;
    // Service executor: the console uids from the agents' last reports and
    // the owner now.
    void take_claims();
    long look_up_owner() const;

    options m_options;
    std::string m_path;
    int m_listen = -1;
    int m_console_watch = -1; // inotify, read by the acceptor thread
    int m_wake[2] = {-1, -1};
    std::thread m_acceptor;
    std::mutex m_connections_mutex;
    // The live connections, each with the uid taken at accept.
    std::map<const asession *, mirn::refc_obj<asession>> m_connections;
    std::vector<std::thread> m_readers;
    std::atomic<long> m_owner{-1};
    std::shared_ptr<void> m_logins;
    std::mutex m_frames_mutex;
    std::condition_variable m_frame_room;
    bool m_stopping = false; // under m_frames_mutex
    // service executor only
    std::set<uint32_t> m_console;
    std::map<uint32_t, mirn::refc_obj<asession>> m_agents;
    std::map<uint32_t, std::map<int, int>> m_bound; // uid -> pid -> handle
    bool m_check_running = false;
};

} // namespace daemon_impl
