#pragma once
// qel::control_rpc: the session host's client of the relay server's control
// RPC ("QELRPC" service of the session's multiplexer).
//
// Guarantees:
// - Every request is the call's fields in packet form, pushed in the order
//   the call lists them, then the call number as a packet signed integer
//   (co_check_graceful is the two bytes 0x17 0x01). Replies are read from
//   their end: a signed status (1 error, 2 done, 3 value), then the values.
// - A waiting call returns only on a readable reply of the expected status.
//   A server error becomes control_rpc::exception with the server's code and
//   message; any other status, E_PROTOCOL with an empty message; a reply too
//   short for its values, the packet decoder's mirn::exception.
// - A waiting call is bounded by the client's call time-out (120 s unless
//   set). Expiry counts as a broken transport: the transport is disconnected,
//   so every other waiting call ends as well, and the call throws
//   mirn::exception "cleared".
// - Calls without waiting report only sending failures; their replies are
//   dropped by the wrapper.
// - The client writes no log line: fields such as the session key never
//   reach a log through it.
// - Any thread may call; the link serialises sending and matches replies by
//   call id, so several waiting calls may be outstanding at once.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel {

// What the client needs of the relay's RPC wrapper: the wrapper adds the
// call id and framing, and completes waiting calls with the reply payload.
class rpc_link {
public:
    virtual ~rpc_link() = default;
    // Sends and waits at most timeout_ms for the reply payload. Throws
    // mirn::exception "cleared" when the transport broke meanwhile and
    // "timeout" when the time ran out; sending failures pass through.
    virtual mirn::netbuf call(const mirn::netbuf &request, int64_t timeout_ms) = 0;
    virtual void async_call(const mirn::netbuf &request) = 0;
    // The keep-alive line "result 0"; throws "ping" once broken.
    virtual void ping() = 0;
    // Closes the transport below; waiting calls end with "cleared".
    virtual void disconnect() = 0;
};

class control_rpc {
public:
    class exception : public mirn::exception {
    public:
        exception(int32_t code, std::string message);
        int32_t code;
        std::string message;
    };

    static constexpr int32_t E_PROTOCOL = 1;
    static constexpr int32_t E_ERROR = 2;
    static constexpr int32_t E_NOT_EXISTING = 4;
    static constexpr int32_t E_RESOLVE = 5;
    static constexpr int32_t E_NOT_ALLOWED = 6;
    static constexpr int32_t E_ALREADY = 7;
    static constexpr int32_t E_PASSWORD = 8;
    static constexpr int32_t E_WANT_TUNNEL = 9;
    static constexpr int32_t E_NO_H225 = 11;
    static constexpr int32_t E_UNAVAILABLE = 12;
    static constexpr int32_t E_NO_ADMIN = 13;
    static constexpr int32_t E_MUST_LOGIN = 14;
    static constexpr int32_t E_DISABLED = 15;
    static constexpr int32_t E_NO_SESSION = 16;
    static constexpr int32_t E_PAUSE_SESSION = 17;

    static constexpr int64_t default_call_timeout_ms = 120000;

    // Call numbers.
    enum call : int64_t {
        n_language = 18,
        n_check_graceful = 23,
        n_get_plugins = 29,
        n_close_session = 41,
        n_network_interfaces = 42,
        n_get_session_info = 49,
        n_resolve_session2 = 51,
        n_send_connection_data = 53,
        n_i_am_client3 = 57,
        n_features_unknown = 59,
    };

    using string_map = std::map<std::string, std::string>;

    // An empty link leaves the client unbound: its calls throw "get".
    explicit control_rpc(mirn::object<rpc_link> link);
    // Disconnects the link's transport, ignoring failures.
    ~control_rpc();
    control_rpc(const control_rpc &) = delete;
    control_rpc &operator=(const control_rpc &) = delete;

    void set_call_timeout_ms(int64_t ms) { m_timeout_ms = ms; }
    int64_t call_timeout_ms() const { return m_timeout_ms; }
    mirn::object<rpc_link> link() const { return m_link; }

    void co_language(const std::string &language);
    void co_check_graceful();
    std::vector<string_map> co_get_plugins();
    void co_close_session();
    void co_network_interfaces(const std::vector<std::string> &addresses);
    void co_get_session_info(string_map &info);
    // sid_string, key_string, channel_seq and extra are overwritten from the
    // reply; returns the redirect.
    std::string co_resolve_session2(const std::string &code, std::string &sid_string, std::string &key_string,
                                    uint64_t &channel_seq, std::string &extra);
    void co_send_connection_data(const string_map &data);
    std::string co_i_am_client3(const std::string &sid_string, const std::string &key_string);
    void co_features_unknown(const std::set<std::string> &names);
    void ping();

    // Reply checks, consuming the reply from its end.
    static void void_exception(mirn::netbuf &reply);
    static void val_exception(mirn::netbuf &reply);
    [[noreturn]] static void unpack_and_throw(mirn::netbuf &reply);

    // The request payload of a call: fields already pushed, then the number.
    static mirn::netbuf request(mirn::netbuf fields, int64_t number);

private:
    mirn::netbuf wait(const mirn::netbuf &payload);
    void send(const mirn::netbuf &payload);

    mirn::object<rpc_link> m_link;
    int64_t m_timeout_ms = default_call_timeout_ms;
};

} // namespace qel
