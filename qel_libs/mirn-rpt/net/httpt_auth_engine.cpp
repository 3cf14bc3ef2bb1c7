#include "httpt_auth_engine.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/http_auth.h>
#include <mirn-rpt/data/ntlm.h>
#include <mirn-rpt/net/util_sock.h>
#include <mirn-rpt/relay/destination.h>

namespace mirn {

namespace {

const fmt_dbg &dbg()
{
    static const fmt_dbg log("HTTP tunnel authenticator");
    return log;
}

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

} // namespace

httpt_auth_engine::httpt_auth_engine(const xstd::http &request, const std::string &proxy_host, int proxy_port,
                                     const httpt_auth_engine *previous)
    : m_queue(i_netmt_queue::create()), m_request(request), m_post(request.method == "POST"),
      m_proxy(hostport::make(proxy_host, proxy_port))
{
    if (m_post) {
        // The first POST of a connection goes out with its real length and
        // gets no answer before its body; only an engine that has already met
        // a proxy may probe with an empty one.
        if (!previous)
            throw exception::function("httpt_auth_engine");
        m_post_length = request.get_field("Content-Length");
    }
    if (previous) {
        m_proxy_auth_seen = previous->m_proxy_auth_seen;
        if (previous->m_credentials_known && previous->m_proxy == m_proxy) {
            m_user = previous->m_user;
            m_password = previous->m_password;
            m_credentials_known = true;
        }
    }
}

int32_t httpt_auth_engine::received(netbuf &data, netmt_packet_handled &token, netbuf &out)
{
    if (!data.empty() && m_queue) {
        dbg().fmt_verbose("Received [%1%]", data.to_string());
        m_queue->push(data, token, true);
    }
    return run(out);
}

int32_t httpt_auth_engine::finish(int32_t code)
{
    m_result = code;
    m_state = -1;
    return code;
}

int32_t httpt_auth_engine::run(netbuf &out)
{
    for (;;) {
        switch (m_state) {
        case 0:
            if (m_post && m_proxy_auth_seen) {
                dbg().fmt_verbose("Using null POST probe to retrieve server challenge");
                m_request.set_field("Content-Length", "0");
            }
            m_state = 1;
            break;
        case 1:
            m_response = xstd::http();
            m_response.request = false;
            m_request.pop(out);
            if (m_post && m_request.get_field("Content-Length") != "0") {
                dbg().fmt_verbose("Assuming OK for POST");
                return finish(done);
            }
            m_state = 2;
            break;
        case 2:
            if (int32_t code = read_header(); code != -100)
                return code;
            break;
        case 3:
        case 4:
            if (int32_t code = consume_body(); code != -100)
                return code;
            break;
        case 5:
            return reconnect;
        case 6:
            after_authorization();
            break;
        case 7:
            if (int32_t code = answer_challenge(); code != -100)
                return code;
            break;
        case 8:
            return send_and_wait;
        default:
            return m_result;
        }
    }
}

// -100: the state changed and the loop goes on; anything else is returned.
int32_t httpt_auth_engine::read_header()
{
    netbuf data;
    netmt_packet_handled token;
    if (!m_queue || !m_queue->pop(data, token, false))
        return m_result;
    netbuf rest;
    const bool complete = m_response.push(data, rest);
    if (!complete) {
        token.reset();
        return m_result;
    }
    if (!rest.empty())
        m_queue->push(rest, token, false);
    token.reset();

    bool upgrade = false;
    if (m_request.method == "GET")
        upgrade = lower(m_request.get_field("Connection")).find("upgrade") != std::string::npos;
    const int status = m_response.status;
    if (status == 200 && !upgrade) {
        if (mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type() && m_request.method == "GET" &&
            !is_http_tunnel(m_response)) {
            dbg().fmt_verbose("Invalid 200 response");
            return finish(failure);
        }
        dbg().fmt_verbose("OK");
        if (m_request.method != "CONNECT")
            return finish(done);
        m_body_consumed = 0;
        m_state = 3;
        return -100;
    }
    if (status == 101 && upgrade) {
        dbg().fmt_verbose("OK (protocol)");
        m_body_consumed = 0;
        m_state = 3;
        return -100;
    }
    if (status >= 300 && status <= 399) {
        dbg().fmt_verbose("Redirect (error): %1%", m_response.get_field("Location"));
        return finish(failure);
    }
    if (status == 407) {
        dbg().fmt_verbose("Proxy authorization required for %1%", m_request.method);
        m_proxy_auth_seen = true;
        if (m_credentials_known) {
            m_state = 7;
            return -100;
        }
        dbg().fmt_verbose("Credentials were not (yet) provided");
        m_state = 8;
        m_result = need_credentials;
        return need_credentials;
    }
    dbg().fmt_verbose("Cannot handle response code %1%", status);
    return finish(failure);
}

int32_t httpt_auth_engine::consume_body()
{
    const int64_t total = m_response.content_length();
    while (m_body_consumed < total) {
        netbuf data;
        netmt_packet_handled token;
        if (!m_queue || !m_queue->pop(data, token, false))
            return m_result;
        const int64_t rest = total - m_body_consumed;
        if (data.size() > rest) {
            data.erase_front(static_cast<int>(rest));
            m_body_consumed += rest;
            m_queue->push(data, token, false);
        } else {
            m_body_consumed += data.size();
        }
        token.reset();
        dbg().fmt_verbose("Waiting for response content to be complete (done = %1% bytes, total = %2% bytes)",
                          m_body_consumed, total);
    }
    dbg().fmt_verbose("Response content done");
    if (m_state == 3)
        return finish(done);
    m_state = 1;
    return -100;
}

int32_t httpt_auth_engine::answer_challenge()
{
    auto refuse = [this] {
        m_state = 8;
        m_result = rejected;
        return int32_t(rejected);
    };
    if (m_ntlm_stage == 1) {
        dbg().fmt_verbose("NTLM 2->3");
        xnet::set_ntlm_ff_auth3(m_request, true, m_response, m_ntlm_domain, m_ntlm_user, m_password);
        m_ntlm_stage = 2;
        m_state = 6;
        return -100;
    }
    if (m_ntlm_stage == 2) {
        dbg().fmt_verbose("NTLM authentication failed");
        return refuse();
    }
    if (m_scheme_tried) {
        dbg().fmt_verbose("HTTP authentication failed");
        return refuse();
    }
    const xnet::http_challenges challenges = xnet::get_http_auth(m_response, true);
    if (auto digest = challenges.find("digest"); digest != challenges.end() && xnet::can_digest_auth(digest->second, false)) {
        dbg().fmt_verbose("Trying Digest");
        m_scheme_tried = true;
        xnet::set_digest_auth(m_request, true, digest->second, m_user, m_password, false, std::string());
        m_state = 6;
        return -100;
    }
    if (challenges.count("basic")) {
        dbg().fmt_verbose("Trying Basic");
        m_scheme_tried = true;
        xnet::set_basic_auth(m_request, true, m_user, m_password);
        m_state = 6;
        return -100;
    }
    if (challenges.count("ntlm")) {
        dbg().fmt_verbose("Trying NTLM");
        if (size_t at = m_user.find('@'); at != std::string::npos) {
            m_ntlm_user = m_user.substr(0, at);
            m_ntlm_domain = m_user.substr(at + 1);
        } else if (size_t slash = m_user.find('\\'); slash != std::string::npos) {
            m_ntlm_domain = m_user.substr(0, slash);
            m_ntlm_user = m_user.substr(slash + 1);
            if (m_ntlm_domain == ".")
                m_ntlm_domain.clear();
        } else {
            m_ntlm_user = m_user;
        }
        dbg().fmt_verbose("NTLM user=[%1%] domain=[%2%]", m_ntlm_user, m_ntlm_domain);
        xnet::set_ntlm_ff_auth1(m_request, true);
        m_ntlm_stage = 1;
        m_state = 6;
        return -100;
    }
    dbg().fmt_verbose("No known authentication algorithm");
    return finish(failure);
}

void httpt_auth_engine::after_authorization()
{
    // The negotiate exchange keeps the empty probe body: the proxy answers it
    // with its challenge, not with the tunnel.
    if (m_post && m_ntlm_stage != 1)
        m_request.set_field("Content-Length", m_post_length);
    if (m_ntlm_stage == 2) {
        // NTLM binds the answer to the connection: read the rest of the 407
        // and answer on the same one.
        m_body_consumed = 0;
        m_state = 4;
        return;
    }
    dbg().fmt_verbose("Resetting connection");
    m_state = 5;
}

void httpt_auth_engine::set_credentials(const std::string &proxy, const std::string &user,
                                        const std::string &password)
{
    if (m_state != 8 || proxy != m_proxy)
        throw exception::function("set_credentials");
    m_user = user;
    m_password = password;
    m_credentials_known = true;
    if (m_result == need_credentials) {
        m_result = send_and_wait;
        m_state = 7;
    } else if (m_result == rejected) {
        m_result = start_over;
        m_state = -1;
    }
}

void httpt_auth_engine::connection_was_reset()
{
    if (m_state != 5)
        throw exception::function("connection_was_reset");
    m_queue = i_netmt_queue::create();
    m_state = 1;
}

void httpt_auth_engine::flush_received(netbuf &out, netmt_packet_handled &token)
{
    if (m_state != -1 || m_result != done)
        throw exception::function("flush_received");
    out.clear();
    token.reset();
    if (m_queue)
        join_queue(*m_queue, out, token);
    m_queue.reset();
}

} // namespace mirn
