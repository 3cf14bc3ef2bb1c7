#pragma once
// mirn::httpt_auth_engine: one HTTP request's handshake with a web proxy or
// a relay (CONNECT, the tunnel's GET and POST, the WebSocket upgrade), as a
// state machine without I/O.
//
// Contract:
// - The owner feeds every received buffer with its token to received(),
//   sends what the engine writes into the output buffer and acts on the
//   returned code (table below). One thread at a time: the owner's
//   connection thread.
// - Each received buffer is queued with its token; a token is released as
//   soon as the engine has parsed or discarded the bytes it stands for, so
//   the transport's reading is paced by the engine. Bytes behind the final
//   response stay queued and come out of flush_received() joined under one
//   token that stands for all of their tokens.
// - Protocol outcomes are codes, never exceptions; misuse throws
//   mirn::exception::function with the operation's name; exceptions of the
//   header helpers (malformed challenge, a user name Basic cannot carry)
//   pass out of received().
// - Credentials never reach a log line.
// - Copies share the packet queue.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/http.h>
#include <mirn-rpt/net/netmt_queue.h>

#include <cstdint>
#include <string>

namespace mirn {

class httpt_auth_engine {
public:
    // What the owner does next.
    enum result : int32_t {
        send_and_wait = 0,    // send the output (if any) and wait for data
        reconnect = 1,        // new connection, connection_was_reset(), received() with nothing
        start_over = 2,       // new engine from this one, new connection
        done = 3,             // flush_received() and hand the connection to the tunnel
        need_credentials = 4, // ask the provider (again = false), then set_credentials()
        failure = 5,          // refused in a way the engine cannot handle
        rejected = 6,         // ask the provider again (again = true), then set_credentials()
    };

    // The proxy credentials for the engine. get_credentials runs on
    // get_executor(), never on a connection thread, may block (it may ask the
    // local user) and throws to refuse.
    class i_httpt_password : public refc_obj_class {
    public:
        virtual executor get_executor() = 0;
        virtual void get_credentials(bool again, const std::string &proxy, std::string &user,
                                     std::string &password) = 0;
        virtual ~i_httpt_password() = default;
    };

    // A POST needs a previous engine: it throws "httpt_auth_engine" without
    // one. Credentials carry over from `previous` only for the same proxy
    // address, byte for byte.
    httpt_auth_engine(const xstd::http &request, const std::string &proxy_host, int proxy_port,
                      const httpt_auth_engine *previous = nullptr);

    int32_t received(netbuf &data, netmt_packet_handled &token, netbuf &out);
    void set_credentials(const std::string &proxy, const std::string &user, const std::string &password);
    void connection_was_reset();
    void flush_received(netbuf &out, netmt_packet_handled &token);

    const std::string &proxy_address() const { return m_proxy; }
    int32_t state() const { return m_state; }
    const xstd::http &request() const { return m_request; }
    const xstd::http &response() const { return m_response; }

private:
    int32_t run(netbuf &out);
    int32_t read_header();
    int32_t consume_body();
    int32_t answer_challenge();
    void after_authorization();
    int32_t finish(int32_t code);

    int32_t m_state = 0;
    refc_obj<i_netmt_queue> m_queue;
    xstd::http m_request;
    xstd::http m_response;
    bool m_post = false;
    std::string m_post_length;
    bool m_proxy_auth_seen = false;
    bool m_scheme_tried = false;
    int32_t m_ntlm_stage = 0;
    std::string m_ntlm_domain;
    std::string m_ntlm_user;
    std::string m_proxy;
    std::string m_user;
    std::string m_password;
    bool m_credentials_known = false;
    int32_t m_result = 0;
    int64_t m_body_consumed = 0;
};

} // namespace mirn
