#include <mirn-rpt/relay/rpt_mux.h>

#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/net/util_sock.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/destination.h>

#include <mbedtls/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace mirn {
namespace {

class global_lock {
public:
    global_lock() { mirn_lock(); }
    ~global_lock() { mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

std::atomic<long long> g_mux_seq{0};

std::string make_tag(const std::string &owner)
{
    std::string tag = owner.empty() ? std::string() : owner + "/";
    return tag + "MUXV-" + std::to_string(g_mux_seq++) + " ";
}

// Prepends varint channel and varint length: the frame around `data`.
void frame(netbuf &data, long long channel)
{
    vint_push(data, static_cast<unsigned long long>(channel), false);
    vint_push(data, static_cast<unsigned long long>(data.size()), false);
}

// -1 for anything but "0" or "1".
int read_service_here(const std::string &text)
{
    if (text.empty() || text.size() > 18)
        return -1;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
    const long long v = std::atoll(text.c_str());
    return v > 1 ? -1 : int(v);
}

} // namespace

rptMux::rptMux(object<rptMuxSink> sink, std::string original, std::string target, std::string additional,
               std::string packed_keys, int location, std::string connection_service)
    : m_sink(std::move(sink)), m_reply_wait(0x7fffffff, 0), m_keys_wait(0x7fffffff, 0),
      m_original(std::move(original)), m_target(std::move(target)), m_additional(std::move(additional)),
      m_connection_service(std::move(connection_service)), m_location(location)
{
    m_tag = make_tag(m_sink.raw() ? m_sink->obj_tag() : std::string());
    m_reply.request = false;
    if (!packed_keys.empty())
        mirn_packet<std::map<std::string, std::string>>::pop(packed_keys, m_keys);
}

rptMux::~rptMux() = default;

void rptMux::log(const std::string &text) const
{
    fmt_dbg("MUXV", true, &m_tag).fmt_verbose("%1%", text);
}

int64_t rptMux::now() { return clock ? clock() : relative_time(); }

void rptMux::allow_georeconnect() { m_georeconnect_allowed = true; }

void rptMux::allow_servicereconnect(const std::string &service, bool no_reverse_proxy)
{
    m_service = service;
    m_no_reverse_proxy = no_reverse_proxy;
}

void rptMux::fail_start(mux_start_failure::code_t code, const std::string &text)
{
    if (m_started || m_failure.code != mux_start_failure::none)
        return;
    m_failure = {code, text};
    log(format("start failed: %1%", text));
}

mux_start_failure rptMux::start_failure() const
{
    global_lock l;
    return m_failure;
}

// "grid [name] (id G1)" as the reply named it.
std::string rptMux::grid_text() const
{
    const auto name = m_grid.find("grid_name");
    const auto id = m_grid.find("grid_id");
    return format("grid [%1%] (id %2%)", name == m_grid.end() ? std::string() : name->second,
                  id == m_grid.end() ? std::string() : id->second);
}

void rptMux::broken()
{
    {
        global_lock l;
        fail_start(mux_start_failure::closed, m_reply_received && m_reply_ok
                                                  ? "relay closed the connection during the key exchange"
                                                  : "relay closed the connection during the handshake");
    }
    disconnect();
}

void rptMux::start_and_wait(object<rptTransport> transport, long timeout, at_ssl_mode mode)
{
    {
        global_lock l;
        m_started = false;
        m_failure = {};
    }
    m_mode = mode;
    m_transport = transport;
    if (mode == at_ssl_strict)
        m_keys.clear();

    std::string request = "MUXV2 / HTTP/1.0\r\n";
    request += mode == at_ssl_strict ? "Connection-Data: SSL\r\n" : "Connection-Data: 1\r\n";
    request += "Udp-Service-Access: 1\r\n";
    if (m_georeconnect_allowed) {
        int lb = 0;
        std::string host = m_target;
        if (extract_lb_server(lb, host)) {
            log(format("not using georeconnect, target [%1%] is a LB server address", m_target));
            m_georeconnect_allowed = false;
        } else if (m_target.find('*') == std::string::npos) {
            log(format("not using georeconnect, target [%1%] has no wildcard", m_target));
            m_georeconnect_allowed = false;
        } else if (m_target.rfind("server", 0) == 0 && m_target.size() >= 7 &&
                   std::isdigit(static_cast<unsigned char>(m_target[6]))) {
            log(format("not using georeconnect, target [%1%] is a server address", m_target));
            m_georeconnect_allowed = false;
        } else {
            std::string ip = my_saved_ip(m_original);
            if (!ip_address::is_ip(ip))
                ip = "?";
            request += "Check-Last-Public-Ip: " + ip + "\r\n";
            log(format("sending last public IP [%1%] to be checked for georeconnect", ip));
        }
    } else {
        log("georeconnect is disabled");
    }
    if (!m_service.empty())
        request += "Service-Address: " + m_service + "\r\n";
    {
        int64_t number = 0;
        std::string text, record = m_additional;
        if (parse_additional(number, text, record))
            request += "Service: " + text + "\r\n";
    }
    request += "Connection-Target-Original: " + m_original + "\r\n";
    request += "Connection-Target: " + m_target + "\r\n";
    if (!m_connection_service.empty()) {
        request += "Connection-Service: " + m_connection_service + "\r\n";
        if (!m_service.empty() && !m_no_reverse_proxy)
            request += "Connection-No-Reverse-Proxy: 1\r\n";
    }
    request += "Lb-Support: 1\r\n\r\n";
    log(format("sending request: [%1%]", request));
    transport->send(netbuf::from_string(request));

    m_reply_wait.wait(timeout);
    {
        global_lock l;
        if (!m_reply_received || !m_reply_ok) {
            // A reason found on the way (a refusal, a broken connection)
            // comes first; otherwise the relay kept silent or went away.
            if (!m_transport.raw())
                fail_start(mux_start_failure::closed, "relay closed the connection during the handshake");
            else
                fail_start(mux_start_failure::no_answer, format("no answer within %1% s", timeout));
            throw exception::function("start_and_wait");
        }
        if (!m_redirect_address.empty())
            throw servicereconnect{m_redirect_address, m_redirect_ports};
        if (m_georeconnect_signalled)
            throw georeconnect{};
        if (m_mode == at_ssl_strict) {
            m_started = true;
            return;
        }
    }
    key_exchange();
    global_lock l;
    m_started = true;
}

object<SSLFilter> rptMux::filter()
{
    if (!m_filter.raw()) {
        m_filter = make_ssl_filter ? make_ssl_filter() : pinned_filter();
        if (!m_filter.raw())
            throw exception::function("get_ssl_filter");
    }
    return m_filter;
}

key_cs_policy rptMux::policy() const
{
    return pin_policy ? pin_policy() : key_cs_policy::from_flags();
}

connection_def *rptMux::grid_def()
{
    global_lock l;
    return m_grid_def.get();
}

object<SSLFilter> rptMux::pinned_filter()
{
    if (m_mode == at_ssl_strict)
        throw exception::function("get_ssl_filter");
    const key_cs_policy p = policy();
    const std::string pinned = pinned_key_cs(m_keys, p);
    if (pinned.empty()) {
        log("empty server cert");
        fail_start(mux_start_failure::no_pinned_cert,
                   "no relay certificate is pinned for " + grid_text() + " and the relay sent none");
        throw exception::function("get_ssl_filter");
    }
    m_pinned_id = rptMux_get_key_cs_id(pinned);
    if (p.upgrade) {
        const std::string &id = m_pinned_id;
        log(format("using server cert [%1%]", id));
        // Tells the relay which certificate to answer the inner handshake with.
        netbuf msg;
        mirn_packet<std::string>::push(msg, id);
        mirn_packet<std::string>::push(msg, std::string("key-cs-id"));
        send(0, msg, true);
    }
    object<mbedtls_ctx> ctx(new mbedtls_ctx);
    ctx->set_verify_peer(true);
    ctx->use_trusted_ca(pinned, "");
    m_inner_ctx = ctx;
    return mbedtls_create_filter(ctx, false, m_tag);
}

void rptMux::inner_failed(const exception &e)
{
    // The inner client trusts the pinned certificate alone: a failed
    // verification means the relay answered with another certificate.
    uint32_t flags = 0xffffffffu;
    if (m_inner_ctx.raw() && m_inner_ctx->ssl())
        flags = mbedtls_ssl_get_verify_result(m_inner_ctx->ssl());
    if (flags != 0 && flags != 0xffffffffu)
        fail_start(mux_start_failure::cert_mismatch, "the relay's certificate does not match the one pinned for " +
                                                         grid_text() + ", certificate " + m_pinned_id);
    else
        fail_start(mux_start_failure::tls_failed, "the inner TLS session with the relay failed: " + e.description());
}

std::map<std::string, std::string> rptMux::keys()
{
    global_lock l;
    return m_keys;
}

void rptMux::key_exchange()
{
    std::string hash;
    {
        global_lock l;
        auto it = m_keys.find("key_hash");
        if (it != m_keys.end()) {
            hash = it->second;
            log("connection keys: predefined key_hash");
        } else if (m_grid_def && !(hash = m_grid_def->get_grid_setting("key_hash")).empty()) {
            log("connection keys: cached key_hash");
        } else {
            log("connection keys: no predefined or cached key_hash");
        }
    }
    netbuf msg;
    mirn_packet<std::string>::push(msg, hash);
    mirn_packet<std::string>::push(msg, std::string("connection-keys"));
    send(0, msg, false);

    const int64_t start = now();
    for (;;) {
        m_keys_wait.wait_ms(key_poll_ms);
        const int64_t t = now();
        global_lock l;
        if (m_keys_ready)
            return;
        if (!m_transport.raw()) {
            fail_start(mux_start_failure::closed, "relay closed the connection during the key exchange");
            throw exception::function("start_and_wait");
        }
        if (m_transport->last_received() + 15000 < t || start + 120000 < t) {
            log("SSL handshake timeout");
            fail_start(mux_start_failure::key_timeout,
                       start + 120000 < t ? "the relay's key exchange did not finish within 120 s"
                                          : "no answer to the key exchange within 15 s");
            throw exception::function("start_and_wait");
        }
        log("waiting for SSL handshake to complete...");
        netbuf ping;
        mirn_packet<std::string>::push(ping, std::string("ping-stealth"));
        send(0, ping, true);
    }
}

namespace {
// A key name that is one storage-safe part: [A-Za-z0-9_.-]+, not "." or "..".
bool storage_safe(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}
} // namespace

void rptMux::handle_keys(const std::string &command, netbuf &payload)
{
    if (command == "connection-keys-cached") {
        log("using cached connection keys");
    } else {
        const bool upgrade = policy().upgrade;
        log(upgrade ? "received connection keys from server" : "using server provided connection keys");
        netbuf packed;
        mirn_packet<netbuf>::pop(payload, packed);
        std::map<std::string, std::string> got;
        mirn_packet<std::map<std::string, std::string>>::pop(packed, got);
        for (auto &kv : got) {
            if (kv.first == "key_cs" || (upgrade && kv.first == "key_cs_latest"))
                continue;
            if (kv.first.rfind("key_", 0) == 0 && !storage_safe(kv.first)) {
                log("ignoring connection key with an unsafe name");
                continue;
            }
            if (upgrade)
                log(format("using server provided connection key [%1%]", kv.first));
            m_keys[kv.first] = kv.second;
        }
    }
    if (m_grid_def) {
        for (const auto &[name, value] : m_keys) {
            if (name.rfind("key_", 0) != 0 || !storage_safe(name))
                continue;
            log(format("saving key [%1%]", name));
            try {
                m_grid_def->set_grid_setting(name, value);
            } catch (const exception &e) {
                log(format("cannot save key [%1%]: %2%", name, e.description()));
            }
        }
    }
    m_keys_ready = true;
    m_keys_wait.post();
}

int64_t rptMux::open_channel(std::string service, bool secure, const std::function<void(int64_t)> &before_open)
{
    if (m_mode == at_ssl_strict)
        secure = false;
    int64_t id;
    {
        global_lock l;
        id = ++m_last_channel;
        if (secure)
            m_secure.insert(id);
    }
    if (before_open)
        before_open(id);
    netbuf msg;
    mirn_packet<bool>::push(msg, secure);
    mirn_packet<std::string>::push(msg, service);
    mirn_packet<int64_t>::push(msg, id);
    mirn_packet<std::string>::push(msg, std::string("open"));
    send(0, msg, false);
    return id;
}

void rptMux::send(long long channel, const netbuf &data, bool raw)
{
    netbuf out(data);
    // Held until the bytes are queued on the transport: the inner TLS
    // numbers its records as it seals them, so two threads that sealed in
    // one order must not queue in the other (the relay would reject the
    // stream with a bad record MAC). The transport's send only queues.
    global_lock l;
    object<rptTransport> transport = transport_or_throw();
    if (!raw && m_secure.count(channel)) {
        frame(out, channel);
        out = filter()->send(out);
        if (out.empty())
            return;
        channel = 1;
    }
    frame(out, channel);
    transport->send(out);
}

object<rptTransport> rptMux::transport_or_throw()
{
    // Handles are copied under the lock that disconnect() clears them under.
    object<rptTransport> t;
    {
        global_lock l;
        t = m_transport;
    }
    if (!t.raw())
        throw exception::function("get");
    return t;
}

void rptMux::disconnect()
{
    object<rptTransport> transport;
    object<rptMuxSink> sink;
    {
        global_lock l;
        m_reply_ok = false;
        m_keys_ready = false;
        transport = std::move(m_transport);
        sink = std::move(m_sink);
    }
    if (sink.raw())
        log("disconnect");
    if (transport.raw()) {
        try {
            transport->disconnect();
        } catch (...) {
        }
    }
    if (sink.raw()) {
        try {
            sink->broken();
        } catch (...) {
        }
    }
    m_reply_wait.post();
    m_keys_wait.post();
}

std::string rptMux::get_server()
{
    global_lock l;
    return m_server;
}

int64_t rptMux::last_received() { return transport_or_throw()->last_received(); }
void rptMux::no_delay() { transport_or_throw()->no_delay(); }
void rptMux::ioctl(const std::string &request, std::string &answer) { transport_or_throw()->ioctl(request, answer); }

std::string rptMux::udp_destination()
{
    global_lock l;
    return m_udp;
}

std::map<std::string, std::string> rptMux::grid()
{
    global_lock l;
    return m_grid;
}

void rptMux::queue_empty()
{
    object<rptMuxSink> sink;
    {
        global_lock l;
        sink = m_sink;
    }
    if (!sink.raw())
        return;
    try {
        sink->queue_empty();
    } catch (...) {
    }
}

void rptMux::received(const netbuf &data)
{
    global_lock l;
    try {
        if (!m_reply_received) {
            netbuf rest;
            if (!m_reply.push(data, rest))
                return;
            handle_reply(rest);
            return;
        }
        if (m_frames.empty()) {
            m_frame_pending = true;
            m_frame_start = now();
        }
        m_frames.append(data);
        take_frames(m_frames, false);
    } catch (const exception &e) {
        log(format("mux error: %1%", e.description()));
        fail_start(mux_start_failure::bad_reply, (m_reply_received ? "the relay's data could not be read: "
                                                                    : "the relay's reply could not be read: ") +
                                                     e.description());
        disconnect();
    } catch (...) {
        log("mux error: NA");
        fail_start(mux_start_failure::bad_reply, "the relay's reply could not be read");
        disconnect();
    }
}

void rptMux::handle_reply(netbuf &rest)
{
    netbuf header;
    m_reply.pop(header);
    log(format("received response: [%1%]", header.to_string()));
    m_reply_received = true;
    m_reply_ok = m_reply.status >= 200 && m_reply.status <= 299 && m_reply.get_field("Protocol") == "MUXV2";
    log(format("response is %1%", m_reply_ok ? "OK" : "FAILURE"));
    if (m_reply.status < 200 || m_reply.status > 299) {
        fail_start(mux_start_failure::refused, format("the relay refused the request: %1% %2% %3%", m_reply.version,
                                                      m_reply.status, m_reply.reason));
    } else if (!m_reply_ok) {
        const std::string protocol = m_reply.get_field("Protocol");
        fail_start(mux_start_failure::protocol, protocol.empty()
                                                    ? std::string("the relay's reply names no protocol (MUXV2 expected)")
                                                    : "protocol " + protocol + " is not supported");
    }
    if (!m_reply_ok) {
        m_reply_wait.post();
        return;
    }
    try {
        std::map<std::string, std::string> data;
        std::string cd = m_reply.get_field("Connection-Data");
        if (!cd.empty()) {
            xstd::decode_base64(cd);
            mirn_packet<std::map<std::string, std::string>>::pop(cd, data);
        }
        for (const char *k : {"grid_id", "grid_name", "cp_protocol"})
            m_grid[k] = data.count(k) ? data[k] : std::string();
        m_grid_def.reset();
        try {
            m_grid_def = std::make_unique<connection_def>(m_grid["grid_id"], m_grid["grid_name"],
                                                          m_grid["cp_protocol"],
                                                          xstd::StorageLocation(m_location));
        } catch (const exception &e) {
            // Without a store the connection still works; nothing is pinned
            // or cached for the next one.
            log(format("grid settings not stored: %1%", e.description()));
        }
        if (m_mode == at_ssl_internal) {
            try {
                settle_key_cs(m_keys, m_grid_def.get(), data, policy(),
                              [this](const std::string &line, bool warning) {
                                  log(warning ? "warning: " + line : line);
                              });
            } catch (const exception &e) {
                // An unreadable pin: nothing may be trusted in its place.
                fail_start(mux_start_failure::no_pinned_cert, e.description());
                throw;
            }
            m_secure.insert(0);
        }

        std::string additional = m_reply.get_field("Additional");
        if (!additional.empty())
            save_additional(m_original, additional);
        m_server = get_server_from_serverfield(m_reply, false);

        // Public address.
        std::string public_ip = m_reply.get_field("Public-Ip");
        if (!ip_address::is_ip(public_ip))
            public_ip.clear();
        if (!public_ip.empty() && public_ip != my_saved_ip(m_original)) {
            log(format("saving new public IP [%1%]", public_ip));
            save_my_ip(m_original, public_ip);
            if (!m_reply.get_field("Georeconnect").empty()) {
                if (m_georeconnect_allowed) {
                    log("signalling georeconnect");
                    m_georeconnect_signalled = true;
                } else {
                    log("ignoring server's georeconnect suggestion!");
                }
            }
        }

        // Service location.
        if (!m_service.empty()) {
            const std::string host = m_original.substr(0, m_original.find(':'));
            int here = read_service_here(m_reply.get_field("Service-Here"));
            const std::string address = m_reply.get_field("Service-Address");
            const std::string ports = m_reply.get_field("Service-Ports");
            log(format("service-address: %1%:%2% service-here:%3%", address, ports, here));
            if (!address.empty()) {
                m_redirect_ports = ports;
                if (address != host) {
                    if (!public_ip.empty() && public_ip != my_saved_ip(address)) {
                        log(format("saving new public IP to new original [%1%]", address));
                        save_my_ip(address, public_ip);
                    }
                    object<rptMuxSink> sink = m_sink;
                    if (sink.raw())
                        sink->service_address(address, ports, here);
                    if (here < 1)
                        m_redirect_address = address;
                }
            }
        }

        // UDP destination.
        const std::string udp_address = m_reply.get_field("Udp-Service-Address");
        const std::string udp_ports = m_reply.get_field("Udp-Service-Ports");
        if (!udp_address.empty() && !udp_ports.empty()) {
            const std::string first = udp_ports.substr(0, udp_ports.find(','));
            char *end = nullptr;
            const long port = std::strtol(first.c_str(), &end, 10);
            if (!first.empty() && end && *end == '\0' && port > 0 && port < 65536) {
                m_udp = hostport::make(udp_address, int(port));
                log(format("UDP destination [%1%]", m_udp));
            }
        }
    } catch (const exception &e) {
        m_reply_ok = false;
        fail_start(mux_start_failure::bad_reply, "the relay's reply could not be read: " + e.description());
        m_reply_wait.post();
        throw;
    } catch (...) {
        m_reply_ok = false;
        fail_start(mux_start_failure::bad_reply, "the relay's reply could not be read");
        m_reply_wait.post();
        throw;
    }
    m_reply_wait.post();

    // Frame bytes that came with the reply are framed now: a relay that sends
    // its first frame together with the reply and then waits must not stall.
    if (!rest.empty()) {
        m_frame_pending = true;
        m_frame_start = now();
        m_frames.append(rest);
        take_frames(m_frames, false);
    }
}

void rptMux::take_frames(netbuf &buffer, bool secure)
{
    while (!buffer.empty()) {
        unsigned long long length = 0;
        int count = 0;
        if (!vint_read_front(buffer, length, count))
            return;
        if (length >= max_frame)
            throw exception::function("unpack_pkt");
        if (static_cast<unsigned long long>(buffer.size()) < count + length)
            return;
        buffer.erase_front(count);
        netbuf payload(buffer, 0, int(length));
        buffer.erase_front(int(length));
        unsigned long long channel = 0;
        if (!vint_pop_front(payload, channel))
            throw exception::function("unpack_pkt");

        const int64_t t = now();
        const int64_t ms = m_frame_pending && t > m_frame_start ? t - m_frame_start : 0;
        m_frame_pending = !buffer.empty();
        if (m_frame_pending)
            m_frame_start = t;

        if (channel == 1 && !secure) {
            if (m_mode == at_ssl_strict) {
                log("SSL channel not negotiated, cannot receive");
                throw exception::function("received");
            }
            object<SSLFilter> f = filter();
            netbuf plain;
            try {
                plain = f->received(payload);
            } catch (const exception &e) {
                inner_failed(e);
                throw;
            }
            netbuf reply = f->take_output();
            if (!reply.empty()) {
                frame(reply, 1);
                transport_or_throw()->send(reply);
            }
            const int wire = payload.size();
            m_inner.append(plain);
            while (!m_inner.empty()) {
                unsigned long long ilen = 0;
                int icount = 0;
                if (!vint_read_front(m_inner, ilen, icount))
                    break;
                if (ilen >= max_frame)
                    throw exception::function("unpack_pkt");
                if (static_cast<unsigned long long>(m_inner.size()) < icount + ilen)
                    break;
                m_inner.erase_front(icount);
                netbuf inner(m_inner, 0, int(ilen));
                m_inner.erase_front(int(ilen));
                unsigned long long ich = 0;
                if (!vint_pop_front(inner, ich))
                    throw exception::function("unpack_pkt");
                object<rptMuxSink> s = m_sink;
                if (s.raw()) {
                    try {
                        s->frame_received(wire, ms);
                    } catch (...) {
                    }
                }
                handle_frame(static_cast<long long>(ich), inner, true);
            }
            if (!m_transport.raw())
                return;
            continue;
        }
        object<rptMuxSink> sink = m_sink;
        if (sink.raw()) {
            try {
                sink->frame_received(payload.size(), ms);
            } catch (...) {
            }
        }
        handle_frame(static_cast<long long>(channel), payload, secure);
        if (!m_transport.raw())
            return;
    }
}

void rptMux::handle_frame(long long channel, netbuf &payload, bool secure)
{
    object<rptMuxSink> sink = m_sink;
    if (channel != 0) {
        if (sink.raw()) {
            try {
                sink->received(channel, payload);
            } catch (...) {
            }
        }
        return;
    }
    if (sink.raw())
        handle_control(payload, secure);
}

void rptMux::handle_control(netbuf &payload, bool secure)
{
    object<rptMuxSink> sink = m_sink;
    std::string command;
    mirn_packet<std::string>::pop(payload, command);
    if (command == "channel-closed") {
        int64_t channel = 0;
        mirn_packet<int64_t>::pop(payload, channel);
        sink->channel_closed(channel);
    } else if (command == "channel-error") {
        std::string text;
        int64_t channel = 0;
        mirn_packet<std::string>::pop(payload, text);
        mirn_packet<int64_t>::pop(payload, channel);
        sink->channel_error(channel, text);
    } else if (command == "pong") {
        netbuf inner;
        mirn_packet<netbuf>::pop(payload, inner);
        sink->pong(inner);
    } else if (command == "pong-stealth") {
        log("server seems to be still alive");
    } else if ((command == "connection-keys" || command == "connection-keys-cached") && m_mode == at_ssl_internal) {
        if (!secure) {
            log("cannot update connection keys over insecure link");
            throw exception::function("handle");
        }
        handle_keys(command, payload);
    }
}

} // namespace mirn
