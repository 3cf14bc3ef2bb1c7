#include "connect_mux.h"
#include "session_flags.h"

#include <mirn-rpt/core/packet.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/connect_option_shown.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_msg.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <atomic>
#include <ctime>

namespace qel_light {

using mirn::netbuf;
using mirn::object;

namespace {

std::atomic<int32_t> g_record_number{0};

// The control RPC client's link over the multiplexer's RPC wrapper.
class wrapper_link : public qel::rpc_link {
public:
    explicit wrapper_link(object<mirn::rpcWrapper> wrapper) : m_wrapper(std::move(wrapper)) {}
    netbuf call(const netbuf &request, int64_t timeout_ms) override
    {
        long seconds = long((timeout_ms + 999) / 1000);
        try {
            return m_wrapper->call(request, &seconds);
        } catch (mirn::exception &e) {
            if (e.description().find("'wait'") != std::string::npos)
                throw mirn::exception("timeout");
            throw;
        }
    }
    void async_call(const netbuf &request) override { m_wrapper->async_call(request); }
    void ping() override { m_wrapper->ping(); }
    void disconnect() override
    {
        object<rptTransport> t = m_wrapper->get_rptTransport();
        if (t)
            t->disconnect();
    }

private:
    object<mirn::rpcWrapper> m_wrapper;
};

// Server calls go to the session; the reply is released unanswered, which
// sends the empty result.
class session_rpc_sink : public mirn::rpcWrapperSink {
public:
    explicit session_rpc_sink(object<session> s) : m_session(std::move(s)) {}
    void func(const netbuf &request, object<reply> answer) override
    {
        answer.reset();
        m_session->func(request);
    }
    void rpc_broken() override { m_session->rpc_closed(); }
    void rpc_keepalive() override { m_session->rpc_keepalive(); }

private:
    object<session> m_session;
};

class session_msg_sink : public mirn::rptMsgSink {
public:
    explicit session_msg_sink(object<session> s) : m_session(std::move(s)) {}
    void stopped() override {}
    void message(object<mirn::rptMsg>, std::string name, netbuf &payload) override
    {
        m_session->message(name, payload);
    }

private:
    object<session> m_session;
};

class srmux_services : public relay_services {
public:
    srmux_services(object<mirn::rptSRMux> mux, object<mirn::rptMsg> msg) : m_mux(std::move(mux)), m_msg(std::move(msg)) {}
    object<qel::rpc_link> rpc_link() override { return rpc_link_over(m_mux->rpc); }
    void send_message(const std::string &name, const netbuf &payload) override
    {
        mirn::rptMsgCall call = m_msg->call(name);
        call.payload = payload;
        !call;
    }
    object<::rptTransport> session_transport(object<::rptTransportSink> sink) override
    {
        return m_mux->get_session_transport(sink);
    }
    object<mirn::SRDownloader> plugin_downloader(object<mirn::SRDownloaderSink> sink) override
    {
        return m_mux->create_downloader(sink);
    }
    std::string remote_address() override
    {
        std::string answer;
        m_mux->ioctl("tcpip::tcp::get_remote_address::1", answer);
        netbuf in = netbuf::from_string(answer);
        std::string address;
        mirn_packet<std::string>::pop(in, address);
        return address;
    }
    std::string server() override { return m_mux->get_server(); }
    std::map<std::string, std::string> info() override { return m_mux->get_info(); }
    void disconnect() override
    {
        try {
            m_msg->stop();
        } catch (...) {
        }
        m_mux->disconnect();
    }

private:
    object<mirn::rptSRMux> m_mux;
    object<mirn::rptMsg> m_msg;
};

// Where the relay says the service runs: a redirect of the parameters.
class address_sink : public mirn::rptSRMuxSink {
public:
    explicit address_sink(connect_mux *owner) : m_owner(owner) {}
    void service_address(const std::string &address, const std::string &ports, int &kind) override
    {
        if (kind == 1)
            m_owner->update_original(address, ports);
    }

private:
    connect_mux *m_owner;
};

void report_line(void *ctx, std::string line)
{
    auto *progress = static_cast<std::string *>(ctx);
    if (!progress->empty())
        progress->push_back('\n');
    *progress += line;
}

qeljson::element as_object(const std::map<std::string, std::string> &map)
{
    qeljson::element e;
    e.make_object();
    for (const auto &[k, v] : map)
        e.get(k).make_string() = v;
    return e;
}

qeljson::element number(long long n)
{
    qeljson::element e;
    e.make_number() = n;
    return e;
}

} // namespace

// One attempt sequence's entry in the configuration; finished as "failed"
// when dropped unfinished.
class connect_mux::record {
public:
    explicit record(configuration_ref config) : m_config(std::move(config)) {}
    ~record()
    {
        try {
            finish("failed");
        } catch (...) {
        }
    }

    void pass(const string_map &params, bool geo)
    {
        const string_map shown = mirn::shown_connect_options(params);
        if (flag_simplify_state_transport.enabled()) {
            if (m_key.empty()) {
                m_number = g_record_number.fetch_add(1);
                m_key = "transport.t_" + std::to_string(m_number);
                m_start = mirn::relative_time();
                m_config->set(m_key, "connecting");
                m_config->set(m_key + ".start", number(static_cast<long long>(std::time(nullptr))));
            }
            m_config->set(m_key + ".georeconnect", number(geo ? 1 : 0));
            for (const auto &[k, v] : shown)
                m_config->set(m_key + "." + k, v);
            return;
        }
        if (m_start == 0)
            m_start = mirn::relative_time();
        qeljson::element e = as_object(shown);
        e.get("time") = number(static_cast<long long>(std::time(nullptr)));
        e.get("try") = number(1);
        m_config->set("transport[]", e);
    }

    void attempt()
    {
        ++m_tries;
        if (!m_key.empty())
            m_config->set(m_key + ".tries", number(m_tries));
    }

    void success(const string_map &info)
    {
        const string_map shown = mirn::shown_connect_options(info);
        if (!m_key.empty()) {
            for (const auto &[k, v] : shown)
                m_config->set(m_key + "." + k, v);
        } else {
            qeljson::element e = as_object(shown);
            e.get("time") = number(static_cast<long long>(std::time(nullptr)));
            e.get("done") = number(1);
            m_config->set("transport[]", e);
            trim_array();
        }
        finish("ok");
    }

private:
    void finish(const char *status)
    {
        if (m_start == 0)
            return;
        const int64_t ms = mirn::relative_time() - m_start;
        m_start = 0;
        if (m_key.empty())
            return;
        m_config->set(m_key + ".ms", number(ms));
        m_config->set(m_key + ".status", status);
        if (m_config->count("transport") > 30)
            for (int back : {30, 31, 32})
                m_config->erase("transport.t_" + std::to_string(m_number - back));
    }

    void trim_array()
    {
        qeljson::element all;
        if (!m_config->get("transport", all) || !all.array_value() || all.array_value()->size() < 31)
            return;
        const auto &items = *all.array_value();
        qeljson::element kept;
        auto &out = kept.make_array();
        out.assign(items.end() - 30, items.end());
        m_config->set("transport", kept);
    }

    configuration_ref m_config;
    std::string m_key;
    int32_t m_tries = 0;
    int64_t m_start = 0;
    int32_t m_number = 0;
};

object<qel::rpc_link> rpc_link_over(object<mirn::rpcWrapper> wrapper)
{
    if (!wrapper)
        return object<qel::rpc_link>();
    return object<qel::rpc_link>(new wrapper_link(std::move(wrapper)));
}

connect_mux::connect_mux(configuration_ref config) : m_config(std::move(config)) {}

std::string connect_mux::progress() { return m_progress; }

void connect_mux::update_original(const std::string &address, const std::string &info)
{
    const std::string old = m_config->get("connect_params.original");
    m_config->set("connect_params.connect", address);
    m_config->set("connect_params.original", address);
    if (!info.empty()) {
        m_config->set("connect_params.httpt_port", info);
        m_config->erase("connect_params.http");
        m_config->erase("connect_params.https");
    } else {
        const size_t colon = old.find(':');
        if (colon != std::string::npos)
            m_config->set("connect_params.connect", address + old.substr(colon));
    }
    m_config->erase("connect_params.additional");
    m_config->erase("connect_params.query_address");
}

object<relay_services> connect_mux::open(session &owner)
{
    const std::string tag = owner.dbg_tag();
    mirn::errlog log("Qel Light", true, &tag);
    object<session> keep(&owner);
    m_progress.clear();
    record rec(m_config);
    for (;;) {
        string_map params = m_config->get_map("connect_params");
        log.log(0, "in: " + as_object(mirn::shown_connect_options(params)).to_javascript());
        m_config->erase("connect_params.hint");
        m_config->erase("connect_params.clear_storage");
        const bool query = !params["query_address"].empty();
        rec.pass(params, m_geo);
        if (params.count("clear_storage"))
            m_transport_memory.clear();
        params.erase("hint");
        params.erase("clear_storage");
        mirn::AutoTransport at(params, m_transport_memory, mirn::qexecutor(), tag);
        at.set_report(&report_line, &m_progress);
        try {
            for (;;) {
                object<mirn::rptSRMux> mux(new mirn::rptSRMux(tag));
                if (query)
                    mux->sink = new address_sink(this);
                rec.attempt();
                object<mirn::rpcWrapperSink> rpc_sink(new session_rpc_sink(keep));
                // The shared pool, not a serial executor: a server call's
                // handler may itself call the relay, and on a serial
                // executor that reply would queue behind the handler.
                if (!mux->start_and_wait(handshake_wait, mirn::scheduler_pool(), at, rpc_sink, m_geo,
                                         params["original"], params["connect"], params["additional"], "")) {
                    log.log(0, "relay handshake failed: " + mux->start_failure().text);
                    continue;
                }
                m_config->erase("connect_params.query_address");
                rec.success(mux->get_info());
                object<mirn::rptMsg> msg(new mirn::rptMsg(object<mirn::rptMsgSink>(new session_msg_sink(keep))));
                msg->start(mux->get_msg_transport(object<rptTransportSink>(msg)));
                return object<relay_services>(new srmux_services(mux, msg));
            }
        } catch (mirn::rptMux::servicereconnect &r) {
            log.log(0, "doing servicereconnect ...");
            update_original(r.address, r.ports);
        } catch (mirn::rptMux::georeconnect &) {
            log.log(0, "doing georeconnect...");
        }
        m_geo = false;
        m_transport_memory.clear();
    }
}

} // namespace qel_light

namespace qel {

mirn::object<control_rpc> get_control_rpc(mirn::object<mirn::rptSRMux> mux)
{
    mirn::object<mirn::rpcWrapper> wrapper;
    if (mux) {
        mirn::mirn_lock();
        wrapper = mux->rpc;
        mirn::mirn_unlock();
    }
    return mirn::object<control_rpc>(new control_rpc(qel_light::rpc_link_over(wrapper)));
}

} // namespace qel
