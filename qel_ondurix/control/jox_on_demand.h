#pragma once
// qel_jox::on_demand_rpc: the on-demand listener of one server connection.
//
// In on-demand mode the control connection is down until the server needs
// the computer: the server dials the listener's TCP port, and a "connect"
// there keeps the connection wanted for a while. Every reason to keep the
// control connection up is a hold; the listener counts them (1 at creation,
// the initial hold, released by enable_on_demand). When a new hold makes the
// count 1 the sink hears on_demand_connect(true); when a released one makes
// it 0, on_demand_connect(false). Sink failures are ignored.
//
// On one accepted connection the computer is the TLS client and trusts only
// the grid's "key_cs" certificate (verification required, no host name);
// once the handshake is done it sends "hello", then answers the peer's
// framed commands: "check" with "check"; "connect" with a 180 s hold and,
// 1000 ms later, "connect"; anything else closes the connection. 2000 ms
// after a handled command the connection is closed. A connection closed
// before any byte could be handled raises a 180 s hold when the flag
// "2018-03-19 connect in on_demand mode when no ssl packets are sent" is on.
//
// Bounds (each a setting in `limits`): a connection that handled no command
// is closed after `idle_timeout_ms`; at most `max_connections` at once (more
// are closed at accept); a packet above `max_packet` closes its connection.
// Commands are read only from inside the verified TLS session.
//
// Threads: check, enable_on_demand, hold and active may be called from any
// thread; the count changes atomically and the sink is read and detached
// under one mutex. A connection's work runs one step at a time on its own
// queued executor over the scheduler pool. Delays run on the `clock`, which
// tests replace. Destroying the listener detaches the sink first, then stops
// listening.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace mirn {
class connection_def;
}

namespace qel_jox {

class control_rpc_notification;

struct on_demand_limits {
    int64_t idle_timeout_ms = 30000;
    int max_connections = 16;
    uint32_t max_packet = 64u << 10;
    int64_t hold_seconds = 180;
    int64_t answer_delay_ms = 1000;
    int64_t close_delay_ms = 2000;
};

class on_demand_rpc : public mirn::refc_obj_class {
public:
    // A hold handle: releasing its last reference releases the hold (after
    // the delay it was made with).
    class latch : public mirn::refc_obj_class {};

    // Where delayed steps run: `task` on `where` `ms` from now.
    struct clock {
        virtual ~clock() = default;
        virtual void schedule(int64_t ms, const mirn::executor &where, std::function<void()> task) = 0;
    };
    using limits = on_demand_limits;

    ~on_demand_rpc() override = default;

    // A new listener, stopped, hold count 1. A null clock: the scheduler.
    static mirn::refc_obj<on_demand_rpc> get(const mirn::connection_def &def,
                                             mirn::refc_obj<control_rpc_notification> sink,
                                             std::shared_ptr<clock> delays = nullptr,
                                             on_demand_limits bounds = on_demand_limits());

    virtual bool active() = 0;
    // Starts the listener when needed; p4/p6 carry in the ports the server
    // knows and carry out those it is to learn. True unless nothing changed
    // and on-demand mode is entered. Throws when it cannot start.
    virtual bool check(int &p4, int &p6) = 0;
    virtual void enable_on_demand() = 0;
    // The same operation under the control connection's name for it.
    void enter_on_demand() { enable_on_demand(); }
    virtual mirn::refc_obj<latch> hold(long seconds) = 0;
    // The hold count, for the owner's status and tests.
    virtual int hold_count() = 0;
};

} // namespace qel_jox
