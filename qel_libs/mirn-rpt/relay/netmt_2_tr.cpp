/*
 * Joins a network transport that reports through callbacks to the rptTransport interface. Outgoing
 * data goes from netmt_2_tr straight to the transport, while incoming data and errors arrive at
 * fwdsink, which passes them to the sink stored in the adapter. The connect sink creates both
 * halves when a connection succeeds and wakes the thread blocked in wait_transport. The global
 * lock guards the adapter's transport and sink; the connect sink has its own mutex because its
 * callbacks run on network threads, which must not take the global lock.
 */
#include "netmt_2_tr.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/net/tcp_socket_interface.h>
#include <mirn-rpt/net/util_sock.h>

#include <memory>
#include <mutex>
#include <optional>

// obj_tag returns a reference, so the empty text needs storage that outlives the call.
const std::string rptTransportSink::g_empty_string;

const std::string &rptTransportSink::obj_tag()
{
    return g_empty_string;
}

namespace mirn {

namespace {

// Appends the address and then the port, in fixed-width types; whoever reads the answer must pop
// them in this order and with these types.
void push_address(std::string &answer, const std::string &host_port)
{
    const tIProcessId id = get_hostport(host_port, 0);
    mirn_packet<unsigned int>::push(answer, id.ip);
    mirn_packet<unsigned short>::push(answer, id.port);
}

} // namespace

// --- the adapter ---

netmt_2_tr::netmt_2_tr(const refc_obj<i_netmt_transport> &transport)
    : m_transport(transport), m_last_received(relative_time())
{}

netmt_2_tr::~netmt_2_tr()
{
    // An exception that leaves a destructor ends the program, so whatever disconnect throws stops
    // here.
    try {
        disconnect();
    } catch (...) {
    }
}

void netmt_2_tr::send(const netbuf &data)
{
    global_lock hold;
    // Shares the chunks: no payload byte is copied.
    netbuf copy(data);
    m_transport->send(copy);
}

void netmt_2_tr::disconnect()
{
    global_lock hold;
    // Both references leave the members before either is called, so a disconnect that comes back
    // in from one of these calls finds nothing left to do. The global lock has to nest for this:
    // error() already holds it when it calls here.
    refc_obj<i_netmt_transport> transport = std::move(m_transport);
    object<rptTransportSink> sink = std::move(m_sink);
    if (transport) {
        try {
            transport->disconnect();
        } catch (...) {
        }
    }
    // Has its own try block, so the sink hears of the break even when closing the transport threw.
    if (sink) {
        try {
            sink->broken();
        } catch (...) {
        }
    }
}

void netmt_2_tr::set_sink(object<rptTransportSink> sink)
{
    global_lock hold;
    m_sink = std::move(sink);
}

void netmt_2_tr::no_delay()
{
    global_lock hold;
    get_tcp_socket_interface(refc_obj<i_netmt_transport>(m_transport.get()))->set_no_delay(true);
}

int64_t netmt_2_tr::last_received()
{
    // Read without the global lock. Until data arrives this is the time the adapter was built, so
    // an idle time measured from it starts there and not at zero.
    return m_last_received.load();
}

void netmt_2_tr::ioctl(const std::string &request, std::string &answer)
{
    global_lock hold;
    refc_obj<i_tcp_socket_interface_handle> tcp =
        get_tcp_socket_interface(refc_obj<i_netmt_transport>(m_transport.get()));
    std::string fields = request;
    std::string command;
    // The request starts with the command, and its arguments follow in the same packing. The two
    // address queries append to answer, "set_sndbuf" leaves it alone, and an unknown command
    // throws.
    mirn_packet<std::string>::pop(fields, command);
    if (command == "get_dst" || command == "get_src") {
        std::string host_port;
        if (command == "get_dst")
            tcp->get_remote_address(nullptr, nullptr, &host_port);
        else
            tcp->get_local_address(nullptr, nullptr, &host_port);
        push_address(answer, host_port);
        return;
    }
    if (command == "set_sndbuf") {
        int value = 0;
        mirn_packet<int>::pop(fields, value);
        tcp->set_send_buffer(value);
        return;
    }
    throw exception::function("ioctl");
}

// --- the network side ---

class netmt_2_tr::fwdsink : public i_netmt_executor_sink {
public:
    // Holding the adapter keeps it alive while the network can still call back; error() and the
    // destructor are where the reference is given up.
    fwdsink(const qexecutor &ex, const object<netmt_2_tr> &adapter) : m_executor(ex), m_adapter(adapter) {}

    ~fwdsink() override
    {
        // Empty once error() has taken the adapter, and then there is nothing left to cut.
        if (!m_adapter)
            return;
        // Destruction may come on a network thread, which must not take the
        // global lock: the cut runs on the connection executor.
        object<netmt_2_tr> adapter = std::move(m_adapter);
        try {
            m_executor.post([adapter]() mutable {
                try {
                    adapter->disconnect();
                } catch (...) {
                }
                // Released inside the task, so the closure carries no reference by the time the
                // executor destroys it.
                adapter.reset();
            });
        } catch (...) {
        }
    }

    executor get_executor() override { return m_executor; }

    void received(netbuf &data, netmt_packet_handled &) override
    {
        global_lock hold;
        if (!m_adapter)
            return;
        // Stamped before the sink is looked at, so data that arrives without a sink is dropped but
        // still counts as activity.
        m_adapter.raw()->m_last_received.store(relative_time());
        // A copy of the reference, because the callback may disconnect the adapter, which empties
        // m_sink while the sink is still running.
        object<rptTransportSink> sink = m_adapter.raw()->m_sink;
        if (!sink)
            return;
        try {
            // A network callback never waits for other work: what it
            // schedules may run next on this thread.
            successor_window w;
            // An exception from the sink ends here and leaves the transport connected.
            sink->received(data);
        } catch (...) {
        }
    }

    void queue_empty() override
    {
        global_lock hold;
        if (!m_adapter)
            return;
        object<rptTransportSink> sink = m_adapter.raw()->m_sink;
        if (!sink)
            return;
        try {
            successor_window w;
            sink->queue_empty();
        } catch (...) {
        }
    }

    void error(const exception &e) override
    {
        global_lock hold;
        fmt_dbg("netmt sink").fmt_verbose("transport broken: %1%", e.description());
        // Taking the adapter out first makes later received() and queue_empty() calls return at
        // once and leaves the destructor nothing to post.
        object<netmt_2_tr> adapter = std::move(m_adapter);
        if (adapter) {
            try {
                adapter->disconnect();
            } catch (...) {
            }
        }
    }

private:
    qexecutor m_executor; // a copy keeps the queue alive
    object<netmt_2_tr> m_adapter;
};

// --- the connect sink ---

namespace {

// Carries the outcome of a connection attempt from the network thread to the waiting one. m_mutex
// guards m_sink, m_result and m_failure, and it is released before anything is cut or posted.
class c_rpt_netmt_connect_sink : public rpt_netmt_connect_sink, public virtual i_netmt_connect_sink {
public:
    c_rpt_netmt_connect_sink(const std::string &name, const qexecutor &ex) : m_executor(ex), m_name(name) {}

    ~c_rpt_netmt_connect_sink() override
    {
        // The result is never handed out once the sink is gone.
        std::lock_guard<std::mutex> l(m_mutex);
        m_result.reset();
    }

    object<rptTransport> wait_transport() override
    {
        // Waits before taking the mutex, since connected() and failed() need it to get as far as
        // their post. Each of them posts once and each wait uses one post up, so a further wait
        // blocks until another outcome arrives. A failure wins over a result.
        m_done.wait();
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_failure)
            throw exception(*m_failure);
        return m_result;
    }

    refc_obj<i_netmt_connect_sink> make_connect_sink(const object<rptTransportSink> &sink) override
    {
        {
            // Has to happen before the connection completes: connected() gives the adapter
            // whatever sink is stored at that moment.
            std::lock_guard<std::mutex> l(m_mutex);
            m_sink = sink;
        }
        return refc_obj<i_netmt_connect_sink>(this);
    }

    // Called on the network thread: no global lock is taken here.
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        object<netmt_2_tr> adapter(new netmt_2_tr(transport));
        object<netmt_2_tr> replaced;
        bool lost = false;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // Nobody else sees the adapter yet: its sink is in place before
            // any data can arrive.
            adapter.raw()->preset_sink(m_sink);
            // A failure that is already recorded stands, and the new adapter is cut. Otherwise the
            // newest connection wins: after A and then B, m_result is B and A is cut.
            if (m_failure) {
                lost = true;
            } else {
                replaced = std::move(m_result);
                m_result = adapter;
            }
        }
        // Filled in even for a lost connection, so the network side gets a sink in both cases.
        sink_out = refc_obj<netmt_2_tr::fwdsink>(new netmt_2_tr::fwdsink(m_executor, adapter))->forward_to_executor();
        if (lost)
            cut(adapter);
        if (replaced)
            cut(replaced);
        // Posted last, so the woken thread finds the outcome already in place.
        m_done.post();
    }

    void failed(const exception &e) override
    {
        object<netmt_2_tr> beaten;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // Nothing clears this again, so a connection that completes later is treated as lost.
            m_failure = std::make_unique<exception>(e);
            beaten = std::move(m_result);
        }
        if (beaten)
            cut(beaten);
        m_done.post();
    }

    const std::string &obj_tag() override { return m_name; }

private:
    // Disconnects an adapter that nobody will be handed, on the connection
    // executor (the caller may be a network thread).
    void cut(const object<netmt_2_tr> &adapter)
    {
        // The task holds its own reference, which keeps the adapter alive after the caller has
        // dropped its one.
        object<netmt_2_tr> keep = adapter;
        m_executor.post([keep]() mutable {
            try {
                keep->disconnect();
            } catch (...) {
            }
            keep.reset();
        });
    }

    qexecutor m_executor;
    object<rptTransportSink> m_sink;
    semaphore m_done{0x7fffffff, 0};
    object<netmt_2_tr> m_result;
    std::unique_ptr<exception> m_failure;
    std::string m_name;
    std::mutex m_mutex;
};

} // namespace

refc_obj<rpt_netmt_connect_sink> rpt_netmt_connect_sink::create(const std::string &name, const qexecutor &ex)
{
    return refc_obj<rpt_netmt_connect_sink>(new c_rpt_netmt_connect_sink(name, ex));
}

} // namespace mirn
