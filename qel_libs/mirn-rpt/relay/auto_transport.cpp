#include "auto_transport.h"

#include "conn_pool.h"
#include "connect_option_shown.h"
#include "connection_def.h"
#include "destination.h"
#include "netmt_2_tr.h"
#include "tcp_socket_csettings.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/net/http_connection.h>
#include <mirn-rpt/net/http_tunnel.h>
#include <mirn-rpt/net/netmt_connect_timeout.h>
#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/util_sock.h>
#include <mirn-rpt/net/wstun.h>
#include <platform/sysconfig/proxies.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace mirn {

const char *find_transport_e = "Could not find any working transport";

namespace {

void default_sleep(uint32_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
uint32_t default_random() { return static_cast<uint32_t>(mirn::rand()); }

std::string dashed(const char *word)
{
    std::string s = word;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// Words separated by any of blank, "," and ";".
std::vector<std::string> name_list(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ';') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

bool present(const string_map &options, const char *key) { return options.count(key) != 0; }

std::string value_of(const string_map &options, const char *key)
{
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

std::string strict_flag(int ssl_mode) { return ssl_mode == 1 ? "1" : ""; }

void add(std::vector<AutoTransport::cmd> &list, AutoTransport::name_function name, int &priority,
         std::vector<std::string> args, int port, int32_t lb)
{
    AutoTransport::cmd c;
    c.type = name();
    c.args = std::move(args);
    c.ports.push_back(static_cast<uint16_t>(port & 0xffff));
    c.priority = priority--;
    c.lb = lb;
    list.push_back(std::move(c));
}

void build_direct(AutoTransport::name_function name, std::vector<AutoTransport::cmd> &list, string_map &options,
                  int &priority, const std::string &host, int32_t lb, int, int, const std::vector<int32_t> &direct,
                  int ssl_mode, bool)
{
    if (present(options, "nodirect"))
        return;
    for (int32_t port : direct)
        add(list, name, priority, {host, strict_flag(ssl_mode)}, port, lb);
}

template <bool https, bool proxy>
void build_plain(AutoTransport::name_function name, std::vector<AutoTransport::cmd> &list, string_map &options,
                 int &priority, const std::string &host, int32_t lb, int http_port, int https_port,
                 const std::vector<int32_t> &, int ssl_mode, bool ip_hint)
{
    const int port = https ? https_port : http_port;
    if (port == 0 || present(options, "nooldhttp") || (proxy && ip_hint))
        return;
    add(list, name, priority, {host, strict_flag(ssl_mode)}, port, lb);
}

template <bool proxy>
void build_httpt(AutoTransport::name_function name, std::vector<AutoTransport::cmd> &list, string_map &options,
                 int &priority, const std::string &host, int32_t lb, int http_port, int,
                 const std::vector<int32_t> &, int ssl_mode, bool ip_hint)
{
    if (http_port == 0 || present(options, "nooldhttp") || (proxy && ip_hint))
        return;
    add(list, name, priority, {host, value_of(options, "original"), strict_flag(ssl_mode)}, http_port, lb);
}

fmt_dbg &detect_log()
{
    static fmt_dbg log("AutoTransport");
    return log;
}

std::string with_default_port(const std::string &text)
{
    if (text.empty() || text.find(':') != std::string::npos)
        return text;
    return text + ":8080";
}

// The system proxies as a setting text.
std::string system_setting()
{
    std::map<std::string, platform::proxy_value> d;
    if (!platform::copy_proxies(d))
        return {};
    auto enabled = [&](const char *key) {
        auto it = d.find(key);
        return it != d.end() && it->second.number && static_cast<int>(*it->second.number) != 0;
    };
    auto ascii = [&](const char *key, std::string &out) {
        auto it = d.find(key);
        if (it == d.end() || !it->second.text)
            return false;
        for (unsigned char c : *it->second.text)
            if (c > 127)
                return false;
        out = *it->second.text;
        return true;
    };
    auto port = [&](const char *key) -> std::string {
        auto it = d.find(key);
        if (it == d.end() || !it->second.number)
            return {};
        return ":" + std::to_string(static_cast<int>(*it->second.number));
    };
    std::string setting, host;
    if (enabled("HTTPEnable") && ascii("HTTPProxy", host))
        setting += "http=" + host + port("HTTPPort");
    if (enabled("HTTPSEnable") && ascii("HTTPSProxy", host)) {
        if (!setting.empty())
            setting += ";";
        setting += "https=" + host + port("HTTPSPort");
    }
    return setting;
}

const std::string &cut_type()
{
    static const std::string s = "cut";
    return s;
}

} // namespace

void (*AutoTransport::g_sleep_us)(uint32_t) = default_sleep;
uint32_t (*AutoTransport::g_random)() = default_random;

#define MIRN_USES(word)                                                                                           \
    const std::string &uses_##word()                                                                            \
    {                                                                                                           \
        static const std::string s = dashed(#word);                                                             \
        return s;                                                                                               \
    }
MIRN_USES(direct)
MIRN_USES(wsstun_proxy)
MIRN_USES(wsstun_direct)
MIRN_USES(wstun_proxy)
MIRN_USES(httpt_proxy)
MIRN_USES(wstun_direct)
MIRN_USES(httpt_direct)
MIRN_USES(https_proxy)
MIRN_USES(https_direct)
#undef MIRN_USES

iterate_at_transports::iterate_at_transports() : m_at(auto_transport_methods().data()) {}

const char *iterate_at_transports::next()
{
    const std::vector<auto_transport_method> &table = auto_transport_methods();
    if (m_at == table.data() + table.size())
        return nullptr;
    return (m_at++)->name().c_str();
}

const std::vector<auto_transport_method> &auto_transport_methods()
{
    // Never destroyed: a connect road on a pool thread may still read it
    // while the process runs its exit handlers.
    static const auto *table = new std::vector<auto_transport_method>{
        {uses_direct, build_direct},
        {uses_wsstun_proxy, build_plain<true, true>},
        {uses_wsstun_direct, build_plain<true, false>},
        {uses_wstun_proxy, build_plain<false, true>},
        {uses_httpt_proxy, build_httpt<true>},
        {uses_wstun_direct, build_plain<false, false>},
        {uses_httpt_direct, build_httpt<false>},
        {uses_https_proxy, build_plain<true, true>},
        {uses_https_direct, build_plain<true, false>},
    };
    return *table;
}

std::string pack_cmd(const AutoTransport::cmd &entry)
{
    std::string p;
    mirn_packet<int>::push(p, entry.lb);
    mirn_packet<std::string>::push(p, entry.type);
    mirn_packet<std::vector<std::string>>::push(p, entry.args);
    mirn_packet<std::vector<uint16_t>>::push(p, entry.ports);
    return p;
}

AutoTransport::cmd unpack_cmd(std::string packed)
{
    AutoTransport::cmd c;
    mirn_packet<std::vector<uint16_t>>::pop(packed, c.ports);
    mirn_packet<std::vector<std::string>>::pop(packed, c.args);
    mirn_packet<std::string>::pop(packed, c.type);
    int lb = 0;
    mirn_packet<int>::pop(packed, lb);
    c.lb = lb;
    c.priority = 9999;
    return c;
}

void get_procid(std::string text, std::string &host, std::vector<int32_t> &ports)
{
    auto fail = [] { throw exception("Error parsing <address:ports...> parameter"); };
    const auto comma = text.find(',');
    if (comma == std::string::npos) {
        const hostport hp = hostport::parse(text, 0);
        if (hp.port == 0)
            fail();
        host = hp.host;
        ports.push_back(hp.port);
        return;
    }
    const auto colon = text.rfind(':', comma);
    if (colon == std::string::npos)
        fail();
    const std::string head = text.substr(0, colon + 1);
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : text.substr(colon + 1)) {
        if (c == ',') {
            if (!cur.empty())
                pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        pieces.push_back(cur);
    if (pieces.empty())
        fail();
    bool first = true;
    for (const std::string &piece : pieces) {
        const hostport hp = hostport::parse(head + piece, 0);
        if (hp.port == 0)
            fail();
        if (first)
            host = hp.host;
        first = false;
        ports.push_back(hp.port);
    }
}

AutoTransport::AutoTransport(const string_map &options, std::string &last_success, const qexecutor &executor,
                             const std::string &name)
    : fmt_dbg_class_seq<AutoTransport>(name), m_log("AutoTransport", true, &tag()), m_executor(executor),
      m_last_success(last_success), m_test_mode(options.count("test") != 0), m_options(options)
{
    if (!m_executor)
        m_executor = qexecutor(conn_pool_next_queued());
}

AutoTransport::~AutoTransport() = default;

void AutoTransport::set_report(report_function fn, void *ctx)
{
    m_report_fn = fn;
    m_report_ctx = ctx;
}

void AutoTransport::set_httpt_password(object<httpt_password> password) { m_httpt_password = std::move(password); }

void AutoTransport::set_filter(object<AutoTransportFilter> filter)
{
    m_filter = std::move(filter);
    if (m_initialized)
        configure_filter();
}

void AutoTransport::configure_filter()
{
    if (value_of(m_options, "rqueue") == "false")
        m_filter.reset();
    if (m_filter) {
        object<httpt_password> password = m_httpt_password;
        m_filter->configure(m_options, m_last_success, m_report_fn, m_report_ctx, password);
    }
}

int32_t AutoTransport::get_ssl_mode()
{
    init();
    return m_ssl_mode;
}

void AutoTransport::init()
{
    if (m_initialized)
        return;
    m_initialized = true;
    string_map &o = m_options;

    if (o["noreadopt"].empty()) {
        if (!o["product"].empty())
            import_connect_options(o, o["product"]);
        import_connect_options(o, std::string());
    }

    if (!o["httpt_port"].empty()) {
        const std::string &ports = o["httpt_port"];
        std::string &connect = o["connect"];
        if (ip_address::is_ipv6(connect)) {
            connect = "[" + connect + "]:" + ports;
            m_log.fmt_verbose("added [:%1%] to destination", ports);
        } else if (connect.find(':') == std::string::npos) {
            connect += ":" + ports;
            m_log.fmt_verbose("added [:%1%] to destination", ports);
        }
    }
    m_log.fmt_verbose("destination: [%1%]", o["connect"]);
    m_log.fmt_verbose("original destination: [%1%]", o["original"]);

    save_additional(o["original"], o["additional"]);
    if (!o["additional"].empty())
        m_log.fmt_verbose("additional: [%1%]", o["additional"]);

    std::vector<std::string> destinations(1);
    std::vector<int32_t> ports;
    get_procid(o["connect"], destinations[0], ports);

    std::vector<int32_t> direct;
    for (int32_t port : ports) {
        if (port == 80) {
            m_log.fmt_verbose("port 80 requested, adding HTTP to list");
            o["http"] = "1";
        } else if (port == 443) {
            m_log.fmt_verbose("port 443 requested, adding HTTPS to list");
            o["https"] = "1";
        } else {
            direct.push_back(port);
        }
    }

    bool hint_used = false;
    if (ip_address::is_ip(o["hint"])) {
        destinations.push_back(o["hint"]);
        std::swap(destinations.front(), destinations.back());
        m_log.fmt_verbose("using hint %1%", o["hint"]);
        hint_used = true;
    }

    std::vector<std::string> extra = get_additional(o["additional"]);
    for (size_t i = extra.size(); i > 1; --i)
        std::swap(extra[i - 1], extra[g_random() % i]);
    const size_t wanted = hint_used ? 4 : 3;
    for (const std::string &t : extra) {
        if (destinations.size() >= wanted)
            break;
        if (!t.empty())
            destinations.push_back(t);
    }

    std::vector<destination> targets;
    std::vector<std::string> shown;
    for (const std::string &text : destinations) {
        destination d("", lb_none);
        set_target(d, o["original"], text, nullptr);
        if (d.second == lb_none) {
            int lb = 0;
            if (std::sscanf(o["lb"].c_str(), "%d", &lb) == 1)
                d.second = lb;
        }
        targets.push_back(d);
        shown.push_back(lb_string(d));
    }
    m_log.fmt_verbose("connection list: [%1%]", join_tokens(",", shown));

    std::vector<std::string> direct_text;
    for (int32_t p : direct)
        direct_text.push_back(std::to_string(p));
    m_log.fmt_verbose("direct ports: [%1%], HTTP=%2%, HTTPS=%3%", join_tokens(",", direct_text),
                      value_of(o, "http"), value_of(o, "https"));

    const int first_direct = direct.empty() ? 0 : direct.front();
    // A port role counts when it was asked for: the key holds a value (an
    // empty one left by a read elsewhere does not make port 80 or 443).
    const int http_port = !value_of(o, "http").empty() ? 80 : first_direct;
    const int https_port = !value_of(o, "https").empty() ? 443 : first_direct;
    m_log.fmt_verbose("HTTP tunnel port: %1%, HTTPS tunnel port: %2%", http_port, https_port);

    m_ssl_mode = (present(o, "ssl_mode") && o["ssl_mode"] == "strict") ? 1 : 0;
    m_log.fmt_verbose("SSL mode: %1%", m_ssl_mode == 1 ? "strict" : "internal");

    if (!o["mtu"].empty()) {
        m_mtu = destringify<int32_t>(o["mtu"]);
        m_log.fmt_verbose("MTU = %1%", m_mtu);
    }

    std::map<std::string, int> force;
    {
        const std::vector<std::string> names = name_list(o["force"]);
        for (size_t i = 0; i < names.size(); ++i)
            force[names[i]] = static_cast<int>(i);
        if (!force.empty()) {
            std::vector<std::string> parts;
            for (const auto &[n, pos] : force)
                parts.push_back(n + " (" + std::to_string(pos) + ")");
            m_log.fmt_verbose("forcing transports [%1%]", join_tokens(" | ", parts));
        }
    }

    if (!o["retry"].empty()) {
        const int32_t count = destringify<int32_t>(o["retry"]);
        const int32_t interval = o["retry_interval"].empty() ? 10 : destringify<int32_t>(o["retry_interval"]);
        if (count > 0 && interval >= 0) {
            m_log.fmt_verbose("will retry %1% times, interval: %2% secs", count, interval);
            m_retry_count = count;
            m_retry_interval = interval;
        }
    }
    m_connect_timeout = o["connect_timeout"].empty() ? 0 : destringify<int64_t>(o["connect_timeout"]);

    std::vector<cmd> list;
    int base = 1000;
    for (size_t d = 0; d < targets.size(); ++d) {
        int priority = base;
        const bool ip_hint = mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy() && hint_used && d == 0;
        for (const auto &row : auto_transport_methods()) {
            if (!force.empty() && !force.count(row.name()))
                continue;
            row.build(row.name, list, o, priority, targets[d].first, targets[d].second, http_port, https_port,
                      direct, m_ssl_mode, ip_hint);
        }
        --base;
    }

    if (!o["boost"].empty()) {
        const std::vector<std::string> names = name_list(o["boost"]);
        const int bonus = static_cast<int>(list.size()) + 1;
        for (cmd &c : list) {
            if (std::find(names.begin(), names.end(), c.type) != names.end()) {
                m_log.fmt_verbose("boosting type [%1%] +%2%", c.type, bonus);
                c.priority += bonus;
            }
        }
    }

    if (!force.empty()) {
        std::stable_sort(list.begin(), list.end());
        std::map<int, std::vector<cmd>> groups;
        for (cmd &c : list) {
            auto it = force.find(c.type);
            if (it != force.end())
                groups[it->second].push_back(c);
        }
        list.clear();
        int priority = 1000;
        for (auto &[pos, group] : groups)
            for (cmd &c : group) {
                c.priority = priority--;
                list.push_back(c);
            }
    }

    if (!m_last_success.empty()) {
        m_log.fmt_verbose("Moving last successful connection attempt to the top");
        std::vector<cmd> fresh;
        // An unreadable stored text must not keep every later run from
        // connecting: it is passed over and the built list stands.
        try {
            cmd last = unpack_cmd(m_last_success);
            last.priority = 9999;
            if (force.empty() || force.count(last.type))
                fresh.push_back(last);
        } catch (const exception &e) {
            m_log.fmt_verbose("ignoring the last successful connection attempt: %1%", e.description());
        }
        for (const cmd &c : list)
            if (pack_cmd(c) != m_last_success)
                fresh.push_back(c);
        list.swap(fresh);
    }

    std::stable_sort(list.begin(), list.end());
    m_methods = std::move(list);

    configure_filter();
    m_log.fmt_verbose("initialized");
}

void AutoTransport::get_http_proxy_account(std::string &user, std::string &password) const
{
    user = value_of(m_options, "http_proxy_user");
    password = value_of(m_options, "http_proxy_password");
}

AutoTransport::http_proxy_data &AutoTransport::get_http_proxy_data(const std::string &destination)
{
    auto it = m_proxy_data.find(destination);
    if (it != m_proxy_data.end())
        return it->second;
    std::string http = value_of(m_options, "http_proxy");
    std::string https = value_of(m_options, "http_proxy_ssl");
    if (https.empty())
        https = http;
    if (http.empty())
        http = https;
    http_proxy_data data;
    get_http_proxy_account(data.user, data.password);
    http_proxy_detect(data.from_system, data.http_proxy, data.https_proxy, data.pac, destination,
                      http_proxy_setting(http, https), value_of(m_options, "http_proxy_pac"));
    return m_proxy_data.emplace(destination, std::move(data)).first->second;
}

std::string http_proxy_setting(const std::string &http_proxy, const std::string &https_proxy)
{
    if (http_proxy == https_proxy)
        return http_proxy;
    return "http=" + http_proxy + ";https=" + https_proxy;
}

void http_proxy_detect(bool &from_system, std::string &http_proxy, std::string &https_proxy, std::string &pac,
                       const std::string &, std::string setting, const std::string &pac_option)
{
    fmt_dbg &log = detect_log();
    from_system = false;
    if (!setting.empty())
        log.fmt_verbose("custom HTTP proxy [%1%]", shown_connect_option("http_proxy", setting));
    if (!pac_option.empty()) {
        log.fmt_verbose("custom PAC [%1%]", pac_option);
        pac = pac_option;
    }
    if (setting.empty() || !pac_option.empty()) {
        if (pac_option.empty()) {
            try {
                setting = system_setting();
            } catch (...) {
            }
        }
        from_system = !setting.empty() && pac_option.empty();
    }
    if (!setting.empty()) {
        log.fmt_verbose("Resolving HTTP proxy setting: [%1%]", shown_connect_option("http_proxy", setting));
        std::string http, https;
        for (const std::string &entry : split_string(setting, ";")) {
            if (entry.empty())
                continue;
            std::vector<std::string> pieces;
            for (const std::string &p : split_string(entry, "="))
                if (!p.empty())
                    pieces.push_back(p);
            if (pieces.size() == 2 && pieces[0] == "http")
                http = pieces[1];
            else if (pieces.size() == 2 && pieces[0] == "https")
                https = pieces[1];
            else if (pieces.size() == 1)
                http = pieces[0];
        }
        // A setting with only an HTTPS entry leaves the HTTP part empty;
        // step 4 then gives the HTTP proxy the HTTPS one.
        http_proxy = with_default_port(http);
        https_proxy = with_default_port(https);
    }
    if (http_proxy.empty())
        http_proxy = https_proxy;
    if (https_proxy.empty())
        https_proxy = http_proxy;
    if (!http_proxy.empty())
        log.fmt_verbose("HTTP proxy: %1%", shown_connect_option("http_proxy", http_proxy));
    if (!https_proxy.empty())
        log.fmt_verbose("HTTPS proxy: %1%", shown_connect_option("http_proxy", https_proxy));
}

cached_pwd::cached_pwd(const std::string &user, const std::string &password, object<httpt_password> inner)
    : m_forced_user(user), m_forced_password(password), m_inner(std::move(inner))
{}

void cached_pwd::ask(bool again, std::string proxy, std::string &user, std::string &password)
{
    if (!again && !m_forced_user.empty()) {
        detect_log().fmt_verbose("trying forced account [%1%]",
                                 shown_connect_option("http_proxy_user", m_forced_user));
        user = m_forced_user;
        password = m_forced_password;
        m_forced_user.clear();
        m_forced_password.clear();
        return;
    }
    m_forced_user.clear();
    m_forced_password.clear();
    m_inner->ask(again, std::move(proxy), user, password);
}

void AutoTransport::report(const std::string &line)
{
    m_log.fmt_verbose("%1%", line);
    if (m_report_fn) {
        mirn_lock();
        try {
            m_report_fn(m_report_ctx, line);
        } catch (...) {
            mirn_unlock();
            throw;
        }
        mirn_unlock();
    }
}

object<rptTransport> AutoTransport::get_next(object<rptTransportSink> sink, bool single_attempt, long timeout,
                                             std::string *type, std::string *description, string_map *info)
{
    init();
    if (m_connect_timeout != 0)
        timeout = static_cast<long>(m_connect_timeout);
    if (!m_filter)
        return get_next_(sink, single_attempt, timeout, type, description, info);
    object<AutoTransportFilter> filter = m_filter;
    for (;;) {
        object<AutoTransportFilter::Sink> fsink = filter->wrap_sink(sink);
        string_map local;
        object<rptTransport> t =
            get_next_(object<rptTransportSink>(fsink), true, timeout, type, description, &local);
        if (t) {
            if (info)
                *info = local;
            object<rptTransport> result;
            try {
                fsink->attach(result, t, timeout, &local);
                return result;
            } catch (...) {
                if (single_attempt)
                    return {};
                t.reset();
                continue;
            }
        }
        if (single_attempt)
            return {};
    }
}

object<rptTransport> AutoTransport::get_next_(object<rptTransportSink> sink, bool single_attempt, long timeout,
                                              std::string *type, std::string *description, string_map *info)
{
    m_log.fmt_verbose("trying to get a transport (%1% secs timeout)", timeout);
    if (type)
        type->clear();
    m_last_success.clear();
    size_t index = static_cast<size_t>(std::max(0, m_next_method));
    for (;;) {
        while (index < m_methods.size() && m_methods[index].type != cut_type()) {
            const cmd &entry = m_methods[index];
            object<rptTransport> result;
            bool reported = false;
            try {
                const std::string &t = entry.type;
                if (t == uses_direct() || t == uses_https_direct() || t == uses_httpt_direct() ||
                    t == uses_httpt_proxy() || t == uses_https_proxy() || t == uses_wstun_proxy() ||
                    t == uses_wsstun_proxy() || t == uses_wstun_direct() || t == uses_wsstun_direct()) {
                    result = attempt(entry, sink, timeout, description);
                    reported = true;
                } else {
                    m_log.fmt_verbose("skipping method [%1%]", t);
                }
            } catch (const exception &e) {
                m_log.fmt_verbose("exception: %1%", e.description());
            } catch (...) {
                m_log.fmt_verbose("exception occured");
            }
            if (m_test_mode && reported) {
                m_next_method = static_cast<int32_t>(index + 1);
                ++index;
                continue;
            }
            if (!value_of(m_options, "no_delay").empty()) {
                try {
                    result->no_delay();
                } catch (...) {
                }
            }
            if (result) {
                record_success(entry, type, info);
                m_next_method = static_cast<int32_t>(index + 1);
                return result;
            }
            m_next_method = static_cast<int32_t>(index + 1);
            if (single_attempt)
                return {};
            ++index;
        }
        if (m_retry_count <= 0) {
            m_log.fmt_verbose("no working transport found");
            throw exception(find_transport_e);
        }
        m_log.fmt_verbose("retries left: %1%", m_retry_count);
        --m_retry_count;
        index = 0;
        m_next_method = 0;
        if (m_retry_interval > 0) {
            m_log.fmt_verbose("sleeping between retries: %1% secs...", m_retry_interval);
            // The pause is a 32-bit microsecond count: clamp to what fits.
            const int64_t secs = std::min<int64_t>(m_retry_interval, 4294);
            g_sleep_us(static_cast<uint32_t>(secs * 1000000));
        }
    }
}

object<rptTransport> AutoTransport::attempt(const cmd &entry, const object<rptTransportSink> &sink, long timeout,
                                            std::string *description)
{
    const std::string &t = entry.type;
    const bool is_proxy = t == uses_httpt_proxy() || t == uses_https_proxy() || t == uses_wstun_proxy() ||
                          t == uses_wsstun_proxy();
    const bool is_httpt = t == uses_httpt_direct() || t == uses_httpt_proxy();
    const std::string &host = entry.args.at(0);
    const int port = entry.ports.at(0);
    const std::string address = hostport::make(host, port);
    const bool strict = !entry.args.at(is_httpt ? 2 : 1).empty();
    const long long ms = static_cast<long long>(timeout) * 1000;

    http_proxy_data *proxy = nullptr;
    std::string web_proxy;
    if (is_proxy) {
        proxy = &get_http_proxy_data(host);
        web_proxy = t == uses_https_proxy() ? proxy->https_proxy : proxy->http_proxy;
        if (web_proxy.empty())
            throw std::runtime_error("no web proxy");
    }

    std::string line;
    // The proxy's address is a protected option: the report line goes to the
    // log and to whoever shows the connection.
    const std::string through = " through web proxy " + shown_connect_option("http_proxy", web_proxy);
    if (t == uses_direct() || t == uses_https_direct()) {
        if (strict)
            line = "SSL connection to " + address;
        else if (t == uses_direct())
            line = "TCP connection to " + address;
        else
            line = "SSL (permissive) connection to " + address;
    } else if (is_httpt) {
        line = std::string("HTTP") + (strict ? " (with SSL) " : " ") + "tunnel to " + address;
        if (is_proxy)
            line += through;
    } else if (t == uses_https_proxy()) {
        line = std::string("HTTPS") + (strict ? " " : " (permissive) ") + "connection to " + address + through;
    } else {
        const bool secure = t.rfind("wss", 0) == 0;
        line = secure ? (strict ? "Secure WebSocket" : "Secure WebSocket (permissive SSL)")
                      : (strict ? "WebSocket (with SSL)" : "WebSocket");
        line += is_proxy ? " tunnel to " + address + through : " connection to " + address;
    }
    line += " (" + std::to_string(entry.priority) + ")";
    if (description)
        *description = line;
    report(line);
    if (m_test_mode)
        return {};

    refc_obj<rpt_netmt_connect_sink> connect = rpt_netmt_connect_sink::create(tag(), m_executor);
    refc_obj<i_netmt_connect_sink> s = connect->make_connect_sink(sink);
    refc_obj<i_netmt_connection_settings> settings = create_tcp_socket_csettings(m_mtu);

    if (t == uses_direct() || t == uses_https_direct()) {
        refc_obj<i_netmt_connect_sink> chain;
        if (strict) {
            chain = netmt_strict_ssl_timeout_wrapped(m_executor, ms, s, m_syscert, host);
            chain = create_netmt_connect_timeout(m_executor, chain, ms);
        } else {
            chain = create_netmt_connect_timeout(m_executor, s, ms);
            if (t == uses_https_direct())
                chain = netmt_fake_ssl_if_available(chain);
        }
        chain = i_netmt_connection_settings::create_netmt_connect_sink_filter(chain, settings);
        tcp_connect(chain, host, port);
    } else {
        std::string user, password;
        if (proxy) {
            user = proxy->user;
            password = proxy->password;
        } else {
            get_http_proxy_account(user, password);
        }
        object<httpt_password> inner = m_httpt_password;
        object<httpt_password> pwd(new cached_pwd(user, password, inner));
        refc_obj<httpt_auth_engine::i_httpt_password> credentials = rpt_httpt_password(pwd);
        if (t == uses_httpt_direct())
            httpt_netmt(m_executor, ms, s, address, entry.args.at(1), strict, m_syscert, credentials, settings);
        else if (t == uses_httpt_proxy())
            httpt_proxy_netmt(m_executor, ms, s, address, web_proxy, entry.args.at(1), strict, m_syscert,
                              credentials, settings);
        else if (t == uses_https_proxy())
            https_proxy_netmt(m_executor, ms, s, address, web_proxy, strict, m_syscert, credentials, settings);
        else if (t == uses_wstun_proxy())
            wstun_proxy_netmt(m_executor, ms, s, address, web_proxy, strict, m_syscert, credentials, settings);
        else if (t == uses_wsstun_proxy())
            wsstun_proxy_netmt(m_executor, ms, s, address, web_proxy, strict, m_syscert, credentials, settings);
        else if (t == uses_wstun_direct())
            wstun_netmt(m_executor, ms, s, address, strict, m_syscert, credentials, settings);
        else
            wsstun_netmt(m_executor, ms, s, address, strict, m_syscert, credentials, settings);
    }
    return connect->wait_transport();
}

void AutoTransport::record_success(const cmd &entry, std::string *type, string_map *info)
{
    m_log.fmt_verbose("success %1%", entry.type);
    m_last_success += pack_cmd(entry);
    if (type)
        *type = entry.type;
    if (!info)
        return;
    string_map &i = *info;
    i["force"] = entry.type;
    for (const char *key : {"mtu", "http", "https", "connect_timeout"}) {
        const std::string v = value_of(m_options, key);
        if (!v.empty())
            i[key] = v;
    }
    if (entry.lb != lb_none)
        i["lb"] = std::to_string(entry.lb);
    const std::string &t = entry.type;
    if (t == uses_httpt_proxy() || t == uses_https_proxy() || t == uses_wstun_proxy() || t == uses_wsstun_proxy()) {
        const http_proxy_data &p = get_http_proxy_data(entry.args.at(0));
        if (!p.user.empty())
            i["http_proxy_user"] = p.user;
        if (!p.password.empty())
            i["http_proxy_password"] = p.password;
        if (!p.pac.empty())
            i["http_proxy_pac"] = p.pac;
        if (!p.http_proxy.empty())
            i["http_proxy"] = p.http_proxy;
        if (!p.https_proxy.empty() && p.https_proxy != p.http_proxy)
            i["http_proxy_ssl"] = p.https_proxy;
    } else if (t == uses_httpt_direct() || t == uses_wstun_direct() || t == uses_wsstun_direct()) {
        std::string user, password;
        get_http_proxy_account(user, password);
        if (!user.empty())
            i["http_proxy_user"] = user;
        if (!password.empty())
            i["http_proxy_password"] = password;
    }
}

} // namespace mirn

const char *autotransport_list_transports(void (*fn)(void *, const char *), void *ctx)
{
    mirn::iterate_at_transports it;
    while (const char *name = it.next())
        fn(ctx, name);
    return nullptr;
}
