#include "wstun.h"

#include "ssl_starters.h"
#include "util_sock.h"
#include "websocket_frame.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/url.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/crypto_random.h>

#include <cctype>
#include <mutex>

namespace mirn {

namespace {

constexpr uint64_t k_max_message = 1048576;

std::string lowered(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void frame_in_place(netbuf &payload)
{
    websocket_frame_header_13 h;
    h.opcode = 2;
    h.payload_length = uint64_t(payload.size());
    char *p = payload.allocate_front(h.size_in_bytes());
    h.dump(p);
}

class c_wstun : public i_netmt_transport, public i_netmt_sink {
public:
    c_wstun(const refc_obj<i_netmt_transport> &transport, const std::string &tag) : m_transport(transport), m_tag(tag)
    {}

    // Towards the caller.
    void send(netbuf &data, netmt_packet_handled &token) override
    {
        netbuf out;
        websocket_binary_frames(out, data);
        m_transport->send(out, token);
    }
    void ioctl(const std::string &request, std::string &answer) override { m_transport->ioctl(request, answer); }
    void disconnect() override { m_transport->disconnect(); }
    executor get_executor() override { return m_transport->get_executor(); }
    const std::string &obj_tag() override { return m_tag; }

    // From the connection underneath.
    void error(const exception &e) override
    {
        refc_obj<i_netmt_sink> sink = take_sink();
        if (sink)
            try {
                sink->error(e);
            } catch (...) {
            }
    }
    void queue_empty() override
    {
        refc_obj<i_netmt_sink> sink = current_sink();
        if (sink)
            try {
                sink->queue_empty();
            } catch (...) {
            }
    }
    void received(netbuf &data, netmt_packet_handled &token) override
    {
        if (!current_sink())
            return;
        m_buffer.append_move(data);
        try {
            while (refc_obj<i_netmt_sink> sink = current_sink()) {
                websocket_frame_header_13 h;
                netbuf payload;
                if (!parse_websocket_frame(h, payload, m_buffer, k_max_message))
                    break;
                handle_frame(sink, h, payload, token);
            }
        } catch (const exception &e) {
            protocol_error(e);
        } catch (...) {
            protocol_error(exception("received"));
        }
    }

    void set_sink(const refc_obj<i_netmt_sink> &sink)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data_sink = sink;
    }

private:
    refc_obj<i_netmt_sink> current_sink()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data_sink;
    }
    refc_obj<i_netmt_sink> take_sink()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_data_sink);
    }

    void handle_frame(const refc_obj<i_netmt_sink> &sink, websocket_frame_header_13 &h, netbuf &payload,
                      const netmt_packet_handled &token)
    {
        if (h.rsv1 || h.rsv2 || h.rsv3)
            throw exception("received");
        switch (h.opcode) {
        case 0: {
            if (!m_in_fragment)
                throw exception("received");
            m_fragment.append_move(payload);
            if (uint64_t(m_fragment.size()) > k_max_message)
                throw exception("received");
            if (!h.fin)
                return;
            netbuf message;
            message.swap(m_fragment);
            m_in_fragment = false;
            if (m_fragment_opcode != 2)
                throw exception("received");
            deliver(sink, message, token);
            return;
        }
        case 1:
        case 2:
            if (m_in_fragment)
                throw exception("received");
            if (!h.fin) {
                m_in_fragment = true;
                m_fragment_opcode = h.opcode;
                m_fragment.swap(payload);
                return;
            }
            if (h.opcode != 2)
                throw exception("received");
            deliver(sink, payload, token);
            return;
        case 8:
            throw exception("received");
        case 9: {
            websocket_frame_header_13 pong = h;
            pong.opcode = 10;
            pong.masking_key.reset();
            if (pong.payload_length != uint64_t(payload.size()))
                throw exception("send");
            char *p = payload.allocate_front(pong.size_in_bytes());
            pong.dump(p);
            netmt_packet_handled copy = token;
            m_transport->send(payload, copy);
            return;
        }
        default:
            return;
        }
    }

    static void deliver(const refc_obj<i_netmt_sink> &sink, netbuf &message, const netmt_packet_handled &token)
    {
        netmt_packet_handled copy = token;
        try {
            sink->received(message, copy);
        } catch (...) {
        }
    }

    // The stream can no longer be read in step with the relay: tell the
    // caller once and let the connection go rather than keep it half open.
    void protocol_error(const exception &e)
    {
        fmt_dbg("WebSockets", true, &m_tag).fmt_verbose("protocol error: %1%", e.description());
        m_buffer.clear();
        m_fragment.clear();
        m_in_fragment = false;
        error(e);
        try {
            m_transport->disconnect();
        } catch (...) {
        }
    }

    refc_obj<i_netmt_transport> m_transport;
    std::mutex m_mutex;
    refc_obj<i_netmt_sink> m_data_sink;
    netbuf m_buffer;
    bool m_in_fragment = false;
    int m_fragment_opcode = 0;
    netbuf m_fragment;
    std::string m_tag;
};

class start_session : public i_netmt_accept_connection {
public:
    explicit start_session(const refc_obj<i_netmt_connect_sink> &caller) : m_caller(caller) {}
    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        refc_obj<i_netmt_connect_sink> caller = std::move(m_caller);
        refc_obj<c_wstun> tunnel(new c_wstun(transport, caller->obj_tag()));
        sink_out = refc_obj<i_netmt_sink>(tunnel.get());
        refc_obj<i_netmt_sink> data_sink;
        try {
            caller->connected(refc_obj<i_netmt_transport>(tunnel.get()), data_sink);
        } catch (...) {
        }
        tunnel->set_sink(data_sink);
    }

private:
    refc_obj<i_netmt_connect_sink> m_caller;
};

void open_wstun(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                const std::string &relay, const std::string &proxy, bool secure, bool strict, syscert_ctx &syscert,
                const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                const refc_obj<i_netmt_connection_settings> &settings)
{
    try {
        auto c = std::make_unique<c_http_connection_context>();
        c->request = wstun_upgrade_request(relay, secure, &c->host, &c->port);
        c->executor = executor;
        c->timeout_ms = timeout_ms;
        c->password = password;
        if (!secure && proxy.empty())
            c->settings = settings;
        if (!proxy.empty()) {
            const int tls_mode = !secure ? 0 : strict ? 2 : 1;
            c->connector = refc_obj<i_http_connector>(new http_proxy_connector(
                prepare_connect_context(executor, timeout_ms, hostport::make(c->host, c->port), proxy,
                                        secure && strict, syscert, password, settings),
                tls_mode));
        } else if (secure) {
            c->connector = refc_obj<i_http_connector>(
                new ssl_connector(executor, timeout_ms, settings, c->host, c->port, strict, syscert));
        }
        refc_obj<i_netmt_connect_sink> caller = sink;
        if (!secure && strict)
            caller = netmt_strict_ssl_timeout_wrapped(executor, timeout_ms, sink, syscert, c->host);
        start_http_connection(&wstun_finish_connect, std::move(c), caller, nullptr);
    } catch (const exception &e) {
        sink->failed(e);
    }
}

} // namespace

xstd::http wstun_upgrade_request(const std::string &relay, bool secure, std::string *host, int *port)
{
    url u;
    u.protocol = secure ? "https" : "http";
    const hostport hp = hostport::parse(relay, 0);
    u.host = hp.host;
    u.port = uint32_t(hp.port == (secure ? 443 : 80) ? 0 : hp.port);
    if (host)
        *host = u.host;
    if (port)
        *port = int(u.resolve_port());
    xstd::http r = xstd::get_http_request("GET", "/webaccess/wstun", 1, 1);
    r.set_field("User-Agent", "Qel");
    r.set_field("Host", u.get_http_host());
    r.set_field("Upgrade", "websocket");
    r.set_field("Connection", "Upgrade");
    unsigned char key[16];
    xstd::crypto_random_bytes(key, sizeof key, true);
    r.set_field("Sec-WebSocket-Key", xstd::encode_base64(reinterpret_cast<const char *>(key), 16).to_string());
    r.set_field("Origin", u.as_string(urlencode_strict));
    r.set_field("Sec-WebSocket-Version", "13");
    return r;
}

std::string websocket_accept_value(const std::string &key)
{
    xstd::sha1 digest;
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    digest.update(text.data(), text.size());
    const std::string d = digest.finish();
    return xstd::encode_base64(d.data(), d.size()).to_string();
}

void websocket_binary_frames(netbuf &out, netbuf &data)
{
    if (uint64_t(data.size()) <= k_max_message) {
        frame_in_place(data);
        out.append_move(data);
        return;
    }
    for (int at = 0; at < data.size(); at += int(k_max_message)) {
        netbuf piece(data, at, int(k_max_message));
        frame_in_place(piece);
        out.append_move(piece);
    }
    data.clear();
}

void wstun_finish_connect(http_handover &h)
{
    const xstd::http &answer = h.engine.response();
    if (lowered(answer.get_field("Upgrade")) != "websocket" ||
        lowered(answer.get_field("Connection")).find("upgrade") == std::string::npos)
        throw exception("wstun_finish_connect");
    std::string accept = answer.get_field("Sec-Websocket-Accept");
    trim(&accept);
    if (accept != websocket_accept_value(h.engine.request().get_field("Sec-WebSocket-Key")))
        throw exception("wstun_finish_connect");
    fmt_dbg("WebSockets", true, &h.caller_sink->obj_tag()).fmt_verbose("connection established");
    refc_obj<i_netmt_accept_connection> start(new start_session(h.caller_sink));
    h.caller_sink.reset();
    start->connected(h.transport, h.next_sink);
}

void wstun_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                 const std::string &relay, bool strict, syscert_ctx &syscert,
                 const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                 const refc_obj<i_netmt_connection_settings> &settings)
{
    open_wstun(executor, timeout_ms, sink, relay, "", false, strict, syscert, password, settings);
}

void wsstun_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                  const std::string &relay, bool strict, syscert_ctx &syscert,
                  const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                  const refc_obj<i_netmt_connection_settings> &settings)
{
    open_wstun(executor, timeout_ms, sink, relay, "", true, strict, syscert, password, settings);
}

void wstun_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                       const std::string &relay, const std::string &proxy, bool strict, syscert_ctx &syscert,
                       const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                       const refc_obj<i_netmt_connection_settings> &settings)
{
    open_wstun(executor, timeout_ms, sink, relay, proxy, false, strict, syscert, password, settings);
}

void wsstun_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                        const std::string &relay, const std::string &proxy, bool strict, syscert_ctx &syscert,
                        const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                        const refc_obj<i_netmt_connection_settings> &settings)
{
    open_wstun(executor, timeout_ms, sink, relay, proxy, true, strict, syscert, password, settings);
}

} // namespace mirn
