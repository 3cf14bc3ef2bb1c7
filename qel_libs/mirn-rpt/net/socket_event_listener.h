#pragma once
// A socket event listener: one thread that watches non-blocking descriptors
// with poll, calls a sink when one may be ready, and runs tasks posted to it.
// It is the executor of every socket it watches: all of a socket's work
// (reading, writing, changing what it waits for, closing) runs as tasks or
// sink calls on this one thread, so those objects need no locks among
// themselves. Nothing on the thread may block but poll itself.
//
// Contract:
// - execute() may be called from any thread; tasks run on the listener
//   thread in posting order, each run then deleted, exceptions dropped. A
//   post from another thread wakes poll at once (one byte on a wake-up
//   pipe; a full pipe means the thread is already due to wake); the woken
//   thread yields its CPU once before it takes the queue, so that a poster
//   it shares the CPU with finishes what it posts together. A post from
//   the listener thread itself writes nothing; the task runs before the
//   thread polls again.
// - listen(), set_mode() and the release of a registration's last handle
//   must happen on the listener thread (inside a task or an on_event). Any
//   other thread is a programming error: the process stops (drop_dead).
// - on_event() says only that the descriptor may be ready; the sink finds
//   out by trying its non-blocking operation. Ready descriptors are served
//   in a random order each cycle; a descriptor whose registration an earlier
//   sink released in the same cycle is not called. Exceptions from sinks are
//   dropped.
// - Ownership: the listener holds a handle on each watched sink for as long
//   as its registration lives; a registration holds a handle on the
//   listener. The thread ends after the listener handle and the last
//   registration are gone, running the queued tasks one last time.
// - A poll failure is logged with its errno under "NetMT UNIX"; EINTR,
//   ENOMEM and EAGAIN are retried, any other failure ends the loop (queued
//   tasks still run once, later ones are dropped with the shared state).
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/refc.h>

struct pollfd;

namespace mirn {

class i_socket_event_listener : public virtual refc_obj_class {
public:
    // The modes of listen() and set_mode().
    enum mode {
        event_read = 0,       // POLLIN
        event_read_write = 1, // POLLIN | POLLOUT
        event_write = 2,      // POLLOUT: reading paused, data to send
        event_none = 3,       // POLLERR: errors and hang-ups still wake it
        event_connect = 4,    // POLLOUT
        event_accept = 5,     // POLLIN
    };

    class i_sink : public virtual refc_obj_class {
    public:
        virtual void on_event() = 0;
        virtual ~i_sink() = default;
    };

    // One watched descriptor; releasing the last handle stops the watch.
    class i_registration : public virtual refc_obj_class {
    public:
        virtual void set_mode(int mode) = 0;
        virtual ~i_registration() = default;
    };

    // Throws "listen" when the descriptor is already watched (the first
    // watch stays as it was).
    virtual refc_obj<i_registration> listen(const refc_obj<i_sink> &sink, int fd, int mode) = 0;
    virtual void execute(const runnable &r) = 0;
    virtual ~i_socket_event_listener() = default;

    // Starts the thread and returns once it is ready; throws the thread's
    // set-up failure ("run"/"pipe", "set_nonblocking"/"ioctl_FIONBIO").
    static refc_obj<i_socket_event_listener> create();
    // The same with another poll function (tests inject failures with it).
    using poll_function = int (*)(struct pollfd *fds, unsigned long count, int timeout_ms);
    static refc_obj<i_socket_event_listener> create(poll_function poll);

    // The poll events a mode asks for (0 for an unknown mode).
    static short events_of(int mode);

    // The listener as an executor value; valid while the listener lives.
    executor as_executor() { return executor_f<i_socket_event_listener>::of(*this); }
};

} // namespace mirn
