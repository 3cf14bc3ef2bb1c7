#include "jox_on_demand.h"

#include "connection_slots.h"

#include <qel_ondurix/connection/control_rpc_notification.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/net/tcp_listener.h>
#include <mirn-rpt/net/tcp_socket_interface.h>
#include <mirn-rpt/relay/connection_def.h>

#include <atomic>
#include <cstdlib>

namespace qel_jox {

using mirn::netbuf;
using mirn::refc_obj;

namespace {

flag::item g_flag_no_ssl_connect("2018-03-19 connect in on_demand mode when no ssl packets are sent", false);
const mirn::errlog g_log("on_demand");
const char *const k_port_setting = "QelOndurix::on_demand_port";

void log(const std::string &text) { g_log.log(0, text); }

struct scheduler_clock : on_demand_rpc::clock {
    void schedule(int64_t ms, const mirn::executor &where, std::function<void()> task) override
    {
        mirn::schedule_task_executor(mirn::relative_time() + ms, mirn::task_at, where,
                                     mirn::runnable::make(std::move(task)));
    }
};

// The hold count with the sink it reports to.
class latch_count : public mirn::refc_obj_class {
public:
    latch_count(refc_obj<control_rpc_notification> sink, std::shared_ptr<on_demand_rpc::clock> clock)
        : delays(std::move(clock)), m_sink(std::move(sink))
    {
    }
    void add()
    {
        mirn::rec_lock l(m_mutex);
        if (++m_count == 1)
            notify(true);
    }
    void release()
    {
        mirn::rec_lock l(m_mutex);
        if (--m_count == 0)
            notify(false);
    }
    // One hold now, released `seconds` later.
    void hold_for(int64_t seconds)
    {
        add();
        refc_obj<latch_count> self(this);
        delays->schedule(seconds * 1000, mirn::scheduler_pool(), [self] { self->release(); });
    }
    void detach()
    {
        refc_obj<control_rpc_notification> gone;
        mirn::rec_lock l(m_mutex);
        gone = std::move(m_sink);
    }
    int count() const { return m_count.load(); }

    const std::shared_ptr<on_demand_rpc::clock> delays;

private:
    void notify(bool connect)
    {
        try {
            if (m_sink)
                m_sink->on_demand_connect(connect);
        } catch (...) {
        }
    }
    mirn::rec_mutex m_mutex;
    std::atomic<int> m_count{1};
    refc_obj<control_rpc_notification> m_sink;
};

class latch_count_hold : public on_demand_rpc::latch {
public:
    latch_count_hold(refc_obj<latch_count> count, long seconds) : m_count(std::move(count)), m_seconds(seconds)
    {
        m_count->add();
    }
    ~latch_count_hold() override
    {
        try {
            if (m_seconds <= 0) {
                m_count->release();
                return;
            }
            refc_obj<latch_count> c = m_count;
            c->delays->schedule(int64_t(m_seconds) * 1000, mirn::scheduler_pool(), [c] { c->release(); });
        } catch (...) {
        }
    }

private:
    refc_obj<latch_count> m_count;
    long m_seconds;
};

// One accepted connection; every callback and delayed step runs on its own
// queued executor. It is made on a slot already taken and gives it back when
// it ends.
class connection : public mirn::i_netmt_executor_sink {
public:
    connection(std::string key, refc_obj<latch_count> count, refc_obj<mirn::i_netmt_transport> transport,
               on_demand_rpc::limits bounds, std::shared_ptr<connection_slots> slots)
        : m_key(std::move(key)), m_exec(mirn::scheduler_pool()), m_count(std::move(count)),
          m_transport(std::move(transport)), m_limits(bounds), m_slots(std::move(slots))
    {
    }
    ~connection() override
    {
        m_slots->give_back();
        if (m_not_yet_received && g_flag_no_ssl_connect.enabled()) {
            try {
                m_count->hold_for(m_limits.hold_seconds);
            } catch (...) {
            }
        }
    }

    mirn::executor get_executor() override { return m_exec; }

    // The TLS client's start and the bound on a silent peer.
    void start()
    {
        // Holds the transport, not the connection: a closed connection must
        // end (and count its hold) before its time-out is due.
        refc_obj<mirn::i_netmt_transport> transport = m_transport;
        std::shared_ptr<std::atomic<bool>> handled = m_handled;
        later(m_limits.idle_timeout_ms, [transport, handled] {
            if (handled->load())
                return;
            log("closing silent connection");
            try {
                transport->disconnect();
            } catch (...) {
            }
        });
        try {
            auto ctx = mirn::object<mirn::mbedtls_ctx>(new mirn::mbedtls_ctx);
            ctx->set_verify_peer(true);
            ctx->use_trusted_ca(m_key, "");
            m_filter = mirn::mbedtls_create_filter(ctx, false, "on_demand");
            netbuf out = m_filter->take_output();
            out.append(m_filter->send(netbuf::from_string("hello")));
            out.append(m_filter->take_output());
            transmit(out);
        } catch (const mirn::exception &e) {
            // The peer's data or its closing ends the connection.
            log((mirn::fmt("tls start: %1%") % e.description()).str());
        }
    }

    void error(const mirn::exception &e) override
    {
        log((mirn::fmt("broken: %1%") % e.description()).str());
        m_transport.reset();
    }

    void received(netbuf &data, mirn::netmt_packet_handled &) override
    {
        try {
            if (!m_filter)
                throw mirn::exception::function("handle_packet");
            m_plain.append(m_filter->received(data));
            transmit(m_filter->take_output());
            m_not_yet_received = false;
            for (;;) {
                if (m_plain.size() >= 4) {
                    unsigned char b[4];
                    m_plain.copy_front(reinterpret_cast<char *>(b), 4);
                    const uint32_t length = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
                    if (length > m_limits.max_packet)
                        throw mirn::exception::function("packet_size");
                }
                netbuf packet;
                if (!mirn::depacketize(&m_plain, packet))
                    break;
                handle(packet);
            }
        } catch (const mirn::exception &e) {
            log((mirn::fmt("recv error: %1%") % e.description()).str());
            close();
        }
    }

    void queue_empty() override {}

private:
    void handle(netbuf &packet)
    {
        std::string command;
        mirn_packet<std::string>::pop(packet, command);
        log((mirn::fmt("cmd: %1%") % command).str());
        refc_obj<connection> self(this);
        if (command == "check") {
            answer("check");
        } else if (command == "connect") {
            m_count->hold_for(m_limits.hold_seconds);
            later(m_limits.answer_delay_ms, [self] {
                try {
                    self->answer("connect");
                } catch (const mirn::exception &e) {
                    log((mirn::fmt("send error: %1%") % e.description()).str());
                }
            });
        } else {
            throw mirn::exception::function("handle_packet");
        }
        *m_handled = true;
        later(m_limits.close_delay_ms, [self] { self->close(); });
    }
    // `task` on this connection's executor `ms` from now. The timer holds a
    // copy of the executor, so the queue outlives the connection until then.
    void later(int64_t ms, std::function<void()> task)
    {
        mirn::qexecutor queue = m_exec;
        m_count->delays->schedule(ms, mirn::executor::immediate(), [queue, task] { queue.post(task); });
    }
    void answer(const std::string &word)
    {
        if (!m_transport || !m_filter)
            return;
        netbuf packet;
        mirn_packet<std::string>::push(packet, word);
        netbuf out = m_filter->send(mirn::packetize(packet));
        out.append(m_filter->take_output());
        transmit(out);
    }
    void transmit(netbuf data)
    {
        if (data.empty() || !m_transport)
            return;
        m_transport->send(data);
    }
    void close()
    {
        refc_obj<mirn::i_netmt_transport> t = m_transport;
        if (!t)
            return;
        try {
            t->disconnect();
        } catch (...) {
        }
    }

    std::string m_key;
    mirn::qexecutor m_exec;
    refc_obj<latch_count> m_count;
    refc_obj<mirn::i_netmt_transport> m_transport;
    on_demand_rpc::limits m_limits;
    std::shared_ptr<connection_slots> m_slots;
    mirn::object<mirn::SSLFilter> m_filter;
    netbuf m_plain;
    bool m_not_yet_received = true;
    std::shared_ptr<std::atomic<bool>> m_handled = std::make_shared<std::atomic<bool>>(false);
};

class acceptor : public mirn::i_netmt_accept_connection {
public:
    acceptor(std::string key, refc_obj<latch_count> count, on_demand_rpc::limits bounds)
        : m_key(std::move(key)), m_count(std::move(count)), m_limits(bounds),
          m_slots(std::make_shared<connection_slots>(bounds.max_connections))
    {
    }
    void connected(const refc_obj<mirn::i_netmt_transport> &transport, refc_obj<mirn::i_netmt_sink> &sink_out) override
    {
        refc_obj<connection> c;
        try {
            std::string address;
            int port = 0;
            mirn::get_tcp_socket_interface(transport)->get_remote_address(&address, &port, nullptr);
            log((mirn::fmt("accepted connection from %1%:%2%") % address % port).str());
            // Accepts run on each socket's own executor, so several can be
            // here at once: the slot is taken in the same step as the check.
            if (!m_slots->try_take())
                throw mirn::exception::function("too many on demand connections");
            try {
                c = new connection(m_key, m_count, transport, m_limits, m_slots);
            } catch (...) {
                m_slots->give_back();
                throw;
            }
            sink_out = c->forward_to_executor();
        } catch (const mirn::exception &e) {
            log((mirn::fmt("accept failed: %1%") % e.description()).str());
            sink_out.reset();
            try {
                transport->disconnect();
            } catch (...) {
            }
            return;
        }
        c->get_executor().post([c] { c->start(); });
    }

private:
    std::string m_key;
    refc_obj<latch_count> m_count;
    on_demand_rpc::limits m_limits;
    std::shared_ptr<connection_slots> m_slots;
};

class on_demand_impl : public on_demand_rpc {
public:
    on_demand_impl(const mirn::connection_def &def, refc_obj<control_rpc_notification> sink,
                   std::shared_ptr<clock> delays, limits bounds)
        : m_def(def), m_count(new latch_count(std::move(sink), std::move(delays))), m_limits(bounds)
    {
    }
    ~on_demand_impl() override
    {
        m_count->detach();
        m_listener.reset();
    }

    bool active() override { return m_count->count() > 0; }
    int hold_count() override { return m_count->count(); }

    bool check(int &p4, int &p6) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_p4 || m_p6) {
            if (m_p4 == p4 && m_p6 == p6)
                return !m_on_demand;
            p4 = m_p4;
            p6 = m_p6;
            return true;
        }
        log((mirn::fmt("starting new on demand listener %1%") % m_def.grid_conf).str());
        const std::string key = m_def.get_grid_setting("key_cs");
        if (key.empty()) {
            log("empty server cert");
            throw mirn::exception::function("check");
        }
        refc_obj<mirn::i_netmt_accept_connection> accept(new acceptor(key, m_count, m_limits));
        refc_obj<mirn::i_tcp_listener> listener;
        if (p4 || p6) {
            log((mirn::fmt("trying server port: %1%, %2%") % p4 % p6).str());
            listener = bind(p4 ? p4 : p6, accept, false);
        }
        if (!listener) {
            const int saved = std::atoi(m_def.get_grid_setting(k_port_setting).c_str());
            if (saved > 0 && saved < 65536) {
                log((mirn::fmt("trying saved port: %1%") % saved).str());
                listener = bind(saved, accept, false);
            }
        }
        if (!listener)
            listener = bind(0, accept, true);
        std::vector<mirn::i_tcp_listener::port_type> bound;
        listener->get_port_type(bound);
        int q4 = 0, q6 = 0;
        for (const auto &b : bound)
            (b.ipv4 ? q4 : q6) = b.port;
        m_listener = listener;
        m_p4 = q4;
        m_p6 = q6;
        m_def.set_grid_setting(k_port_setting, std::to_string(q4 ? q4 : q6));
        p4 = q4;
        p6 = q6;
        log((mirn::fmt("ports: %1%, %2%") % q4 % q6).str());
        return true;
    }

    void enable_on_demand() override
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_on_demand)
                return;
            m_on_demand = true;
        }
        m_count->release();
    }

    refc_obj<latch> hold(long seconds) override { return refc_obj<latch>(new latch_count_hold(m_count, seconds)); }

private:
    refc_obj<mirn::i_tcp_listener> bind(int port, const refc_obj<mirn::i_netmt_accept_connection> &accept,
                                        bool last)
    {
        try {
            // A port from the server is outside input; the socket layer
            // would cut it to 16 bits.
            if (port < 0 || port > 65535)
                throw mirn::exception::function("bad port");
            std::unique_ptr<mirn::tcp_bind_staged> staged(mirn::tcp_bind_staged::create(port, ""));
            return staged.release()->start(accept);
        } catch (const mirn::exception &e) {
            log((mirn::fmt("failed: %1%") % e.description()).str());
            if (last)
                throw;
            return {};
        }
    }

    std::mutex m_mutex;
    mirn::connection_def m_def;
    refc_obj<latch_count> m_count;
    limits m_limits;
    bool m_on_demand = false;
    refc_obj<mirn::i_tcp_listener> m_listener;
    int m_p4 = 0;
    int m_p6 = 0;
};

} // namespace

refc_obj<on_demand_rpc> on_demand_rpc::get(const mirn::connection_def &def, refc_obj<control_rpc_notification> sink,
                                           std::shared_ptr<clock> delays, limits bounds)
{
    if (!delays)
        delays = std::make_shared<scheduler_clock>();
    return refc_obj<on_demand_rpc>(new on_demand_impl(def, std::move(sink), std::move(delays), bounds));
}

} // namespace qel_jox
