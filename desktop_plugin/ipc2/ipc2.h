#pragma once
// Local IPC version 2: a unix-domain stream socket kept open, carrying any
// number of framed messages both ways. The plug-in listens, the screen
// streamer connects; the encoder protocol rides on top.
//
// Frame: an 8-byte little-endian signed length L, then L payload bytes. A
// sender writes at most 2,147,483,647 bytes; a reader ends the connection
// (logged, nothing delivered) on a negative length or one above that, and
// delivers a zero length as an empty message.
//
// Endpoints: a name ([A-Za-z0-9_.-]+) maps to "<system root>/tmp/<name>.ipc"
// (or "<home>/<name>.ipc" for a client that asks); other names and paths
// too long for a socket address are refused, never cut. The socket file is
// 0600. The server admits only peers of its own uid and root (SO_PEERCRED);
// a client accepts only a server of its own uid, root, or the uid it names.
//
// Receiver guarantees: on_connected once per connection, before anything
// else (on the accept thread for a server, on the caller's thread for a
// client); then on_received once per whole frame, in stream order, and
// on_disconnected once, last, both on one reading task that runs on the
// receiver's executor for the life of the connection (the executor must
// give it a thread of its own that long: the scheduler pool does). Every
// exception from a receiver call is swallowed; reading goes on after one
// from on_received. The netbuf given to on_received is cleared after the
// call.
//
// Transport guarantees: send may be called from any thread; whole frames
// never interleave. Sends have a time-out (set_send_timeout_ms); a send
// that fails after writing part of a frame shuts the connection down, since
// the stream is then out of frame. The reader has no time-out. close shuts
// the socket down in both directions (the peer's reader and our own see the
// end) and later sends fail; the descriptor itself is closed by the reading
// task when it ends, or by the last handle when there is none, so no reader
// ever reads a descriptor number that was reused.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace mirn::ipc2 {

// The largest length a sender writes and a reader accepts.
constexpr int64_t max_message = 2147483647;

class transport : public refc_obj_class {
public:
    // Frames and writes the message; true when every byte was written.
    virtual bool send(const netbuf &message) = 0;
    virtual void close() = 0;
    // The peer process's id and user as the kernel reported them when the
    // connection was made (SO_PEERCRED); -1 when unknown (not connected).
    virtual pid_t peer_pid() const = 0;
    virtual long peer_uid() const = 0;
};

class receiver : public virtual refc_obj_class {
public:
    // Asked on the accept thread before a server hands on a connection
    // from this peer process; false closes it unused, and it counts as no
    // connection at all (nothing else of this receiver is called for it).
    virtual bool admit_peer(pid_t) { return true; }
    virtual void on_connected(const refc_obj<transport> &) {}
    virtual void on_received(netbuf &message) = 0;
    virtual void on_disconnected() = 0;
    // Where the connection's reading task runs; asked once per connection.
    virtual mirn::executor executor() = 0;
};

class ipc2_pipe_server;

// A listening endpoint. The accept thread hands every admitted connection
// to the one receiver. Destroying the handle asks the thread to stop and
// returns at once; the thread then closes the socket, removes its file (when
// it is still the one it made) and frees itself with its receiver
// reference. Connections accepted earlier live on.
class server {
public:
    // restricted is accepted for callers' sake: the file is 0600 either way.
    // A socket that cannot be made throws system_error ("ipc2", "socket")
    // with throw_on_error, else the handle stays empty.
    server(const refc_obj<receiver> &r, const std::string &name, bool throw_on_error, bool restricted);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    bool running() const { return m_wake >= 0; }
    const std::string &path() const { return m_path; }

private:
    int m_wake = -1; // our end of the wake channel
    std::string m_path;
};

enum connect_flags : unsigned {
    restricted = 1,       // no effect for a client
    throw_on_failure = 2, // system_error ("connect", "socket")
    in_home_dir = 4,
};

// Connects to the endpoint `name`. Never returns an empty handle: a failed
// connect (logged) gives a transport whose sends fail, and a given receiver
// still sees on_connected then on_disconnected. expected_server_uid admits a
// server of that uid besides root and the caller's own (-1: none).
refc_obj<transport> connect(const refc_obj<receiver> &r, const std::string &name, unsigned flags,
                            long expected_server_uid = -1);

// Sends that cannot make progress for this long fail (default 30000 ms);
// applies to connections made afterwards.
void set_send_timeout_ms(int ms);

} // namespace mirn::ipc2
