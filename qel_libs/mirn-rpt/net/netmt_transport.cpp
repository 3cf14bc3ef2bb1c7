/*
 * Moves sink callbacks from a transport's thread to an executor the target picks, and slips
 * connection settings in ahead of a connect callback. Each forwarded callback becomes a heap
 * record that owns its data, its token and a handle on the target; c_fwdsink fills the record,
 * post() hands it to the executor, and run() later makes the real call there. Forwarding ends with
 * error(), which empties the forwarder's handle.
 */
#include "netmt_transport.h"

#include <memory>

namespace mirn {

const std::string i_netmt_obj_base::g_empty_string;

const std::string &i_netmt_obj_base::obj_tag()
{
    return g_empty_string;
}

void i_netmt_transport::send(netbuf &data)
{
    netmt_packet_handled none;
    send(data, none);
}

namespace {

// One forwarded callback. The record owns what it carries until its
// runnable's delete step: the token is therefore released on the target's
// executor, after the target's callback returned.
struct fwd_record {
    enum kind_t { kind_error = 0, kind_queue_empty = 1, kind_received = 2 };

    refc_obj<i_netmt_sink> target;
    kind_t kind = kind_error;
    std::unique_ptr<exception> error;
    void *content = nullptr; // detached netbuf content
    netmt_packet_handled token;

    // Content is still set here when run() did not take it, and is then freed. The token goes in
    // the body, before the members are destroyed, so the target is still held while the token's
    // release runs.
    ~fwd_record()
    {
        if (content)
            netbuf drop(content, false);
        token.reset();
    }

    void run()
    {
        switch (kind) {
        case kind_error:
            target->error(*error);
            break;
        case kind_queue_empty:
            target->queue_empty();
            break;
        case kind_received: {
            // The exchange hands ownership to data and nulls content, so the destructor cannot
            // free the same bytes again.
            netbuf data(std::exchange(content, nullptr), false);
            target->received(data, token);
            break;
        }
        }
    }
};

class c_fwdsink : public i_netmt_sink {
public:
    explicit c_fwdsink(const refc_obj<i_netmt_executor_sink> &target) : m_target(target) {}

    void error(const exception &e) override
    {
        // Moving the handle out leaves m_target empty, which makes later callbacks return at their
        // first test, while the local handle keeps the target alive through post().
        refc_obj<i_netmt_executor_sink> target = std::move(m_target);
        if (!target)
            return;
        auto r = std::make_unique<fwd_record>();
        r->kind = fwd_record::kind_error;
        r->error = std::make_unique<exception>(e);
        post(target, std::move(r));
    }

    void received(netbuf &data, netmt_packet_handled &token) override
    {
        if (!m_target)
            return;
        auto r = std::make_unique<fwd_record>();
        r->kind = fwd_record::kind_received;
        r->content = take_content(data);
        r->token.swap(token);
        token.reset();
        post(m_target, std::move(r));
    }

    void queue_empty() override
    {
        if (!m_target)
            return;
        auto r = std::make_unique<fwd_record>();
        r->kind = fwd_record::kind_queue_empty;
        post(m_target, std::move(r));
    }

private:
    static void post(const refc_obj<i_netmt_executor_sink> &target, std::unique_ptr<fwd_record> r)
    {
        const executor ex = target->get_executor();
        // The record's own handle keeps the target alive until the callback has run, even if the
        // forwarder is gone by then.
        r->target = refc_obj<i_netmt_sink>(target.get());
        ex.post(runnable_f<fwd_record>::of(r.release()));
    }

    refc_obj<i_netmt_executor_sink> m_target;
};

class c_netmt_connect_sink_filter : public i_netmt_connect_sink {
public:
    c_netmt_connect_sink_filter(const refc_obj<i_netmt_connect_sink> &sink,
                                const refc_obj<i_netmt_connection_settings> &settings)
        : m_sink(sink), m_settings(settings)
    {
    }

    void failed(const exception &e) override { m_sink->failed(e); }
    const std::string &obj_tag() override { return m_sink->obj_tag(); }
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        try {
            // Runs before the sink hears connected(), so whatever the sink does with the transport
            // comes after the settings were tried.
            m_settings->apply(transport);
        } catch (...) {
        }
        m_sink->connected(transport, sink_out);
    }

private:
    refc_obj<i_netmt_connect_sink> m_sink;
    refc_obj<i_netmt_connection_settings> m_settings;
};

} // namespace

refc_obj<i_netmt_sink> i_netmt_executor_sink::forward_to_executor()
{
    return refc_obj<i_netmt_sink>(new c_fwdsink(refc_obj<i_netmt_executor_sink>(this)));
}

refc_obj<i_netmt_connect_sink> i_netmt_connection_settings::create_netmt_connect_sink_filter(
    const refc_obj<i_netmt_connect_sink> &sink, const refc_obj<i_netmt_connection_settings> &settings)
{
    if (!settings)
        return sink;
    return refc_obj<i_netmt_connect_sink>(new c_netmt_connect_sink_filter(sink, settings));
}

} // namespace mirn
