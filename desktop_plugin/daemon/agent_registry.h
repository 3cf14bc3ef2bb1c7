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
// list. A connection sending a frame above 1 MiB is ended; a uid may hold
// at most 4 connections; a run request is written with a 5 s send
// time-out, so a stalled agent never blocks the service thread.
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
};

class agent_registry {
public:
    // The process's registry: the service executor, the socket beside the
    // helper's IPC endpoint; made on first use.
    static agent_registry &get();

    struct options {
        mirn::executor on;
        std::string socket_name;
        // Who owns the console (throws when nobody can tell).
        std::function<uint32_t()> console_owner;
        // Touches the agents' watch file; empty: no watch file.
        std::function<void()> touch;
        // Schedules fn on the executor after ms.
        std::function<void(int64_t ms, std::function<void()> fn)> later;
        // Watched from start(): every change (an owner change too) posts
        // check_console. Empty: not watched.
        std::string console_device;
        // Tests: called on a connection's reading thread with "serve" when
        // it starts, "forget" once its reading ended and "forgotten" once
        // it has left the list.
        std::function<void(const char *step, int fd)> step;
    };
    explicit agent_registry(options o);
    ~agent_registry();
    agent_registry(const agent_registry &) = delete;
    agent_registry &operator=(const agent_registry &) = delete;

    // The socket and the acceptor thread; throws "acceptor" "pipe"/"socket".
    void start();
    // Ends the acceptor and every connection and waits for their threads.
    void stop();
    const std::string &socket_path() const { return m_path; }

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
    bool owns_console(uint32_t uid) const;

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
    // service executor only
    std::set<uint32_t> m_console;
    std::map<uint32_t, mirn::refc_obj<asession>> m_agents;
    std::map<uint32_t, std::map<int, int>> m_bound; // uid -> pid -> handle
    bool m_check_running = false;
};

} // namespace daemon_impl
