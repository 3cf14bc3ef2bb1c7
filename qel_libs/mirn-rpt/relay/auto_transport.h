#pragma once
// mirn::AutoTransport: how a remote-access program reaches its relay. One
// set of connect options becomes an ordered list of connection methods
// (TCP or TLS straight to the relay, HTTP and WebSocket tunnels, each
// directly or through a web proxy, for up to three destinations); get_next()
// walks the list and hands out the first transport that connects, and the
// method that worked is kept in a caller-owned text for the next run.
//
// Threads: one thread owns the object (init, the setters, get_next); calls
// must not overlap. Connectors run on the object's queued executor. The
// report callback runs on the caller's thread under the library's global
// lock.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/net/syscert.h>
#include <mirn-rpt/relay/rpt_httpt_password.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirn {

class AutoTransport;
template <>
inline const char *fmt_dbg_class_name<AutoTransport>() { return "AT"; }

using string_map = std::map<std::string, std::string>;

// Installed by the application between the connection attempts and the
// caller: it may wrap every new transport (a reconnect queue, ...).
class AutoTransportFilter {
public:
    class Sink : public rptTransportSink {
    public:
        // Writes into `out` the transport to hand to the caller, or throws.
        virtual void attach(object<rptTransport> &out, object<rptTransport> transport, long timeout,
                            string_map *info) = 0;
    };

    virtual ~AutoTransportFilter() = default;
    virtual void configure(const string_map &options, std::string &last_success,
                           void (*report_fn)(void *, std::string), void *report_ctx,
                           object<httpt_password> password) = 0;
    virtual object<Sink> wrap_sink(object<rptTransportSink> sink) = 0;
};

extern const char *find_transport_e; // "Could not find any working transport"

// "host", "host:port" or "host:p1,p2,..." (IPv6 in brackets); throws
// "Error parsing <address:ports...> parameter".
void get_procid(std::string text, std::string &host, std::vector<int32_t> &ports);

class AutoTransport : public fmt_dbg_class_seq<AutoTransport> {
public:
    struct cmd {
        std::string type;
        std::vector<std::string> args;
        std::vector<uint16_t> ports;
        int32_t priority = 0;
        int32_t lb = 2147483647;
        // Orders before `other` when its priority is greater.
        bool operator<(const cmd &other) const { return priority > other.priority; }
    };

    struct http_proxy_data {
        std::string http_proxy;
        std::string https_proxy;
        std::string pac;
        std::string user;
        std::string password;
        bool from_system = false;
    };

    using report_function = void (*)(void *ctx, std::string line);
    using name_function = const std::string &(*)();
    using builder = void (*)(name_function name, std::vector<cmd> &list, string_map &options, int &priority,
                             const std::string &host, int32_t lb, int http_port, int https_port,
                             const std::vector<int32_t> &direct_ports, int ssl_mode, bool ip_hint);

    static constexpr long default_timeout = 20;

    // An empty executor takes the connection pool's next one.
    AutoTransport(const string_map &options, std::string &last_success, const qexecutor &executor,
                  const std::string &name);
    ~AutoTransport();
    AutoTransport(const AutoTransport &) = delete;
    AutoTransport &operator=(const AutoTransport &) = delete;

    // Builds the method list once; later calls return at once.
    void init();
    int32_t get_ssl_mode();
    void set_report(report_function fn, void *ctx);
    // An empty handle leaves no provider.
    void set_httpt_password(object<httpt_password> password);
    // An empty handle turns filtering off. A filter set after init() is
    // configured at once (unless the options say "rqueue" "false").
    void set_filter(object<AutoTransportFilter> filter);

    // One working transport (see the class comment); with single_attempt an
    // empty handle after one failed attempt. Throws find_transport_e when
    // every method and retry pass is used up.
    object<rptTransport> get_next(object<rptTransportSink> sink, bool single_attempt, long timeout,
                                  std::string *type, std::string *description, string_map *info);

    void get_http_proxy_account(std::string &user, std::string &password) const;
    http_proxy_data &get_http_proxy_data(const std::string &destination);

    // Inspection.
    const std::vector<cmd> &methods() const { return m_methods; }
    int32_t next_method() const { return m_next_method; }
    int32_t retry_count() const { return m_retry_count; }
    int32_t retry_interval() const { return m_retry_interval; }
    int64_t connect_timeout() const { return m_connect_timeout; }
    int32_t mtu() const { return m_mtu; }
    bool test_mode() const { return m_test_mode; }
    const string_map &options() const { return m_options; }

    // Seams for tests: the pause between retry passes (microseconds) and
    // the random source of the shuffle of additional destinations.
    static void (*g_sleep_us)(uint32_t microseconds);
    static uint32_t (*g_random)();

private:
    object<rptTransport> get_next_(object<rptTransportSink> sink, bool single_attempt, long timeout,
                                   std::string *type, std::string *description, string_map *info);
    object<rptTransport> attempt(const cmd &entry, const object<rptTransportSink> &sink, long timeout,
                                 std::string *description);
    void report(const std::string &line);
    void configure_filter();
    void record_success(const cmd &entry, std::string *type, string_map *info);

    fmt_dbg m_log;
    qexecutor m_executor;
    std::vector<cmd> m_methods;
    std::string &m_last_success;
    report_function m_report_fn = nullptr;
    void *m_report_ctx = nullptr;
    object<httpt_password> m_httpt_password;
    bool m_test_mode = false;
    int32_t m_next_method = 0;
    int32_t m_mtu = 0;
    bool m_initialized = false;
    int32_t m_ssl_mode = 0;
    string_map m_options;
    syscert_ctx m_syscert;
    int32_t m_retry_count = 0;
    int32_t m_retry_interval = 0;
    int64_t m_connect_timeout = 0;
    std::map<std::string, http_proxy_data> m_proxy_data;
    object<AutoTransportFilter> m_filter;
};

// The nine method names, dashed ("direct", "wsstun-proxy", ...).
const std::string &uses_direct();
const std::string &uses_wsstun_proxy();
const std::string &uses_wsstun_direct();
const std::string &uses_wstun_proxy();
const std::string &uses_httpt_proxy();
const std::string &uses_wstun_direct();
const std::string &uses_httpt_direct();
const std::string &uses_https_proxy();
const std::string &uses_https_direct();

// The method table in the order init visits it.
struct auto_transport_method {
    AutoTransport::name_function name;
    AutoTransport::builder build;
};
const std::vector<auto_transport_method> &auto_transport_methods();

// A cursor over the method table for listings (the settings window's choice
// of methods): next() gives the current method's name, which lives as long
// as the process, and moves on; after the last one it gives null, and again.
class iterate_at_transports {
public:
    iterate_at_transports();
    const char *next();

private:
    const auto_transport_method *m_at;
};

// The packed form kept as the last success (no priority).
std::string pack_cmd(const AutoTransport::cmd &entry);
// Throws on a malformed text; the entry gets priority 9999.
AutoTransport::cmd unpack_cmd(std::string packed);

// Web-proxy settings.
std::string http_proxy_setting(const std::string &http_proxy, const std::string &https_proxy);
void http_proxy_detect(bool &from_system, std::string &http_proxy, std::string &https_proxy, std::string &pac,
                       const std::string &destination, std::string setting, const std::string &pac_option);

// Offers a forced proxy account once per attempt, then defers to the
// application's provider.
class cached_pwd : public httpt_password {
public:
    cached_pwd(const std::string &user, const std::string &password, object<httpt_password> inner);
    void ask(bool again, std::string proxy, std::string &user, std::string &password) override;

private:
    std::string m_forced_user;
    std::string m_forced_password;
    object<httpt_password> m_inner;
};

} // namespace mirn

extern "C" {
// Calls `fn` with `ctx` and each method name in table order; returns null.
const char *autotransport_list_transports(void (*fn)(void *, const char *), void *ctx);
}
