#pragma once
// Local request/reply channel over unix-domain stream sockets.
//
// An endpoint is a plain name ([A-Za-z0-9_.-]+) mapped to the socket file
// "<system root>/tmp/<name>.ipc" (or "<home>/<name>.ipc"); other names and
// paths too long for a socket address are refused, never cut. Each
// connection carries one request frame and at most one reply frame, each a
// 4-byte host-order length and at most 1,048,576 payload bytes.
//
// Server guarantees: one thread per endpoint serves every connection; it
// reads pending requests side by side and calls the handler for each whole
// one, one call after another (handler calls never overlap). The peer's uid
// (SO_PEERCRED) must be root, the server's own user or one the owner
// allowed; others are closed unanswered. The every-local-user form
// (any_local_user) admits every peer: its handler must itself decide, from
// peer_credentials() of the connection, what that peer may ask.
// A connection must send its first bytes within a short deadline, its
// whole request within another and take its whole reply within a third
// (set_io_timeouts_ms, set_first_bytes_timeout_ms). Every user other than
// root holds a few connections at most, the endpoint's own user too when
// it is not root (more are refused, logged); users other than root and the
// server's own share one pool, and the server's own user and root have
// room of their own beside it: so a slow, idle or flooding client never
// delays another client's request by more than the handler calls before
// it, and no number of other users keeps root out; a user the endpoint
// reserves room for (peer_reserved) keeps a share of the pool that the
// others cannot take. A handler's exception is
// caught and logged ("Exception thrown: ...") and the endpoint goes on. The
// socket file is 0600 unless other users are allowed (then 0666, or 0660
// with owner_group_only); a stale file of that name is replaced.
//
// Lifetime: a server is made with ipc::create<T>(...), never on its own.
// The constructor binds the socket (clients that connect now wait in the
// backlog); create() starts the accept thread only once the most-derived
// object is complete, and the pointer it returns stops the thread before
// the most-derived destructor begins. So no handler ever runs on a
// half-built or half-destroyed object. An endpoint that could not bind
// (and was not asked to throw) is returned inert: running() is false.
//
// A handler may answer later (commandReceivedLater): the server thread
// then goes on serving other connections, and the reply, given from any
// thread through its ipc_reply, is sent when it comes. The connection stays
// open until then, and its peer is the one read at accept.
//
// Client guarantees: the server must be root, the caller's own user or the
// uid the caller expects (root alone with server_root_only); one deadline
// bounds the whole call (connect, request and reply together), so a server
// that trickles its reply a byte at a time holds the caller no longer.
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <sys/types.h>

namespace mirn {

class pipe_server;
struct ipc_reply_slot;

// Who is at the other end of a connection, read (SO_PEERCRED) when the
// server accepted it.
struct ipc_peer {
    pid_t pid = 0;
    uid_t uid = 0;
};

// The reply to one request, given at most once, from any thread, now or
// later; a second reply is ignored. Once every copy is gone without a
// reply, the connection is closed unanswered. Replying after the endpoint
// stopped does nothing.
class ipc_reply {
public:
    ipc_reply() = default;
    explicit ipc_reply(std::shared_ptr<ipc_reply_slot> slot) : m_slot(std::move(slot)) {}
    void send(const std::string &reply) const;
    // No reply: the connection is closed unanswered.
    void refuse() const;

private:
    std::shared_ptr<ipc_reply_slot> m_slot;
};

class ipc {
public:
    enum flags_t : unsigned {
        none = 0,
        owner_group_only = 1,
        throw_on_error = 2,
        in_home_dir = 4,
        // Client: only a server that runs as root is trusted, whoever the
        // caller is (a privileged service's clients).
        server_root_only = 8,
        // Server: every local user may connect (socket 0666); the handler
        // checks the peer (commandReceivedFrom, peer_credentials).
        any_local_user = 16,
    };

    // Stops the endpoint, then deletes it.
    struct stop_and_delete {
        void operator()(ipc *endpoint) const;
    };
    template <class T>
    using server_ptr = std::unique_ptr<T, stop_and_delete>;

    // Constructs a T (derived from ipc) with `args` and starts serving.
    template <class T, class... Args>
    static server_ptr<T> create(Args &&...args)
    {
        server_ptr<T> endpoint(new T(std::forward<Args>(args)...));
        endpoint->start_serving();
        return endpoint;
    }

    // Bind the socket; only create() starts the accept thread, so an
    // endpoint constructed on its own never serves.
    ipc(const std::string &name, bool throw_on_error, bool owner_group_only);
    ipc(flags_t flags, const std::string &name);
    // Also lets the given users connect.
    ipc(flags_t flags, const std::string &name, const std::set<uid_t> &allowed_peers);
    virtual ~ipc();
    ipc(const ipc &) = delete;
    ipc &operator=(const ipc &) = delete;

    virtual std::string commandReceivedFrom(int socket, const std::string &request);
    virtual std::string commandReceived(const std::string &request) = 0;
    // Every whole request comes here first, on the server thread. The
    // default answers at once with commandReceivedFrom; a handler that must
    // wait for other work keeps `reply` and answers when that is done, so
    // that the server thread never waits. The descriptor is not passed on:
    // it may name another connection once this one has ended.
    virtual void commandReceivedLater(const ipc_peer &peer, int socket, const std::string &request, ipc_reply reply);

    // Stops and joins the accept thread, closes the socket and removes its
    // file. Not from a handler (it joins that thread); a second call does
    // nothing.
    void stop_ipc();
    bool running() const { return m_server != nullptr; }
    const std::string &socket_path() const { return m_path; }
    bool peer_allowed(uid_t uid) const;
    // A user other than root and the endpoint's own for whom the shared
    // pool keeps room of its own; asked on the accept thread, only while
    // the pool is nearly full. None by default.
    virtual bool peer_reserved(uid_t uid) const;

    // The process id and user id of the peer of a connected socket
    // (SO_PEERCRED); false when the system cannot tell.
    static bool peer_credentials(int socket, pid_t &pid, uid_t &uid);

    // expected_server_uid: the user the server runs as, when it is neither
    // root nor the caller (-1: root or the caller only).
    static bool sendCommandEx(const std::string &name, const std::string &request, flags_t flags,
                              std::string *reply, long expected_server_uid = -1);
    static bool sendCommand(const std::string &name, const std::string &request, std::string *reply);

    // Root only: removes whatever sits at the shared endpoint `name` of
    // user `owner` when it belongs to another user (not root), who took
    // the name first so that `owner`'s server cannot bind it. True when
    // something was removed.
    static bool clear_squatted_endpoint(const std::string &name, uid_t owner);

    // Server: the deadline of a whole request, and of a whole reply.
    // Client: the deadline of a whole call.
    static void set_io_timeouts_ms(int server_ms, int client_ms);
    // Server: the time a new connection has for its first bytes (never
    // more than the whole request's).
    static void set_first_bytes_timeout_ms(int ms);

private:
    void open_socket(flags_t flags, const std::string &name);
    void start_serving();

    int m_fd = -1; // bound and listening until the accept thread owns it
    pipe_server *m_server = nullptr;
    std::string m_path;
    std::set<uid_t> m_allowed;
    bool m_any_local_user = false;
};

namespace ipc_priv {
// Builds the socket path and makes the socket (client: connected; server:
// bound, listening, mode set). False with errno set on failure; an invalid
// name or over-long path gives EINVAL or ENAMETOOLONG.
bool init_ipc_socket(std::string &path, const std::string &name, bool server, int &fd, bool owner_group_only,
                     bool in_home_dir, bool others_allowed = false);
bool valid_name(const std::string &name);
} // namespace ipc_priv

// Frame helpers, looping until every byte has gone.
class pipe_server_io {
public:
    static bool write_(int fd, const char *data, int length);
    static bool read_(int fd, char *data, int length);
    static bool write_(int fd, const std::string &payload);
    static bool read_(int fd, std::string &payload);
};

} // namespace mirn
