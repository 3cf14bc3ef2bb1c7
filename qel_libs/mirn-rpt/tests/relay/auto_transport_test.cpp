// The automatic transport without a network: option parsing, the method
// list, the report lines and the retry passes (test mode makes no
// connection), the web-proxy settings and the forced proxy account.
#include "../support/temp_dir.h"
#include "relay_test_support.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/relay/connect_option_shown.h>
#include <mirn-rpt/relay/destination.h>
#include <platform/sysconfig/proxies.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using mirn::AutoTransport;
using mirn::string_map;

// A fresh system root and home, and no proxy environment.
class AutoTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirn::init_mirnlock();
        mirn::init_netmt_connections();
        root = mirn_test::make_temp_dir("at");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        sleeps.clear();
        AutoTransport::g_sleep_us = [](uint32_t us) { sleeps.push_back(us); };
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        mirn_test::remove_temp_dir(root);
    }
    void write_system_proxies(const std::string &text)
    {
        const std::string dir = root + "/Library/Preferences/SystemConfiguration";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/proxies") << text;
    }
    static std::string listing(const AutoTransport &at)
    {
        std::string out;
        for (const auto &c : at.methods()) {
            out += c.type + ":" + c.args.at(0);
            for (auto p : c.ports)
                out += ":" + std::to_string(p);
            out += "@" + std::to_string(c.priority) + " ";
        }
        return out;
    }
    static void collect(void *ctx, std::string line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); }

    std::string root;
    std::string last;
    static inline std::vector<uint32_t> sleeps;
};

TEST_F(AutoTransportTest, DestinationsPortsAndTunnelPorts)
{
    struct row {
        string_map options;
        std::string methods; // type:host:port@priority, in order
    };
    const std::vector<row> rows = {
        {{{"connect", "r"}, {"httpt_port", "7615,443,80"}},
         "direct:r:7615@1000 wsstun-proxy:r:443@999 wsstun-direct:r:443@998 wstun-proxy:r:80@997 "
         "httpt-proxy:r:80@996 wstun-direct:r:80@995 httpt-direct:r:80@994 https-proxy:r:443@993 "
         "https-direct:r:443@992 "},
        // A port in "connect" stays: both tunnels use it.
        {{{"connect", "r:7615"}, {"httpt_port", "80"}, {"nooldhttp", ""}}, "direct:r:7615@1000 "},
        {{{"connect", "r:7615"}, {"httpt_port", "80"}, {"force", "httpt-direct https-direct"}},
         "httpt-direct:r:7615@1000 https-direct:r:7615@999 "},
        {{{"connect", "r:80"}},
         "wstun-proxy:r:80@1000 httpt-proxy:r:80@999 wstun-direct:r:80@998 httpt-direct:r:80@997 "},
        {{{"connect", "::1"}, {"httpt_port", "7615"}, {"force", "direct"}}, "direct:::1:7615@1000 "},
        {{{"connect", "r:1,2"}, {"nooldhttp", "x"}}, "direct:r:1@1000 direct:r:2@999 "},
        {{{"connect", "r:1"}, {"nodirect", ""}, {"force", "direct,https-direct"}}, "https-direct:r:1@1000 "},
    };
    for (const row &r : rows) {
        string_map o = r.options;
        o["noreadopt"] = "1";
        AutoTransport at(o, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), r.methods) << ::join_map(r.options);
    }
    string_map o{{"connect", "r"}, {"httpt_port", "7615,443,80"}, {"noreadopt", "1"}};
    AutoTransport at(o, last, {}, "t");
    EXPECT_EQ(at.get_ssl_mode(), 0);
    EXPECT_EQ(at.options().at("http"), "1");
    EXPECT_EQ(at.options().at("https"), "1");
    EXPECT_EQ(at.options().at("connect"), "r:7615,443,80");
}

TEST_F(AutoTransportTest, ProcidParsing)
{
    struct row {
        std::string text, host;
        std::vector<int32_t> ports;
    };
    for (const row &r : std::vector<row>{{"r:1", "r", {1}},
                                         {"r:7615,443,,80", "r", {7615, 443, 80}},
                                         {"[::1]:5,6", "::1", {5, 6}},
                                         {"10.0.0.1:9", "10.0.0.1", {9}}}) {
        std::string host;
        std::vector<int32_t> ports;
        mirn::get_procid(r.text, host, ports);
        EXPECT_EQ(host, r.host) << r.text;
        EXPECT_EQ(ports, r.ports) << r.text;
    }
    for (const std::string bad : {"r,80", "r", "r:", "r:,", "r:0", "r:x,1"}) {
        std::string host;
        std::vector<int32_t> ports;
        try {
            mirn::get_procid(bad, host, ports);
            ADD_FAILURE() << bad;
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), "Error parsing <address:ports...> parameter") << bad;
        }
    }
    // init passes the error on and does not build twice.
    AutoTransport at({{"connect", "r"}, {"noreadopt", "1"}}, last, {}, "t");
    EXPECT_THROW(at.init(), mirn::exception);
    at.init();
    EXPECT_TRUE(at.methods().empty());
}

TEST_F(AutoTransportTest, HintAndAdditionalDestinations)
{
    const string_map base{{"connect", "a:1"}, {"noreadopt", "1"}, {"force", "direct"}};
    struct row {
        string_map extra;
        uint32_t (*random)();
        std::string methods;
    };
    const std::vector<row> rows = {
        // The hint comes first; the "connect" host second; then additional ones.
        {{{"hint", "10.0.0.1"}, {"additional", "b c d"}}, [] { return 0u; },
         "direct:10.0.0.1:1@1000 direct:a:1@999 direct:c:1@998 direct:d:1@997 "},
        {{{"additional", "b c d"}}, [] { return 1u; }, "direct:a:1@1000 direct:b:1@999 direct:d:1@998 "},
        {{{"hint", "not-an-ip"}, {"additional", "5:svc/x;y"}}, [] { return 0u; },
         "direct:a:1@1000 direct:y:1@999 direct:x:1@998 "},
        {{{"lb", "7"}}, [] { return 0u; }, "direct:a:1@1000 "},
    };
    for (const row &r : rows) {
        string_map o = base;
        o.insert(r.extra.begin(), r.extra.end());
        AutoTransport::g_random = r.random;
        AutoTransport at(o, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), r.methods) << ::join_map(r.extra);
        EXPECT_EQ(at.methods().at(0).lb, r.extra.count("lb") ? 7 : mirn::lb_none);
        if (r.extra.count("additional") && r.extra.at("additional").find('/') != std::string::npos) {
            EXPECT_EQ(at.options().at("additional"), "x;y");
        }
    }
    AutoTransport::g_random = [] { return 0u; };
}

// With the "no ip hints for web proxy" flag, the hint destination is tried
// directly only: a web proxy is no way to reach a bare address hint. The
// other destinations keep their proxy methods either way.
TEST_F(AutoTransportTest, TheIpHintFlagKeepsProxyMethodsOffTheHintOnly)
{
    const string_map o{{"connect", "r"}, {"httpt_port", "443,80"}, {"hint", "10.0.0.1"}, {"noreadopt", "1"}};
    const std::string hint_direct = "wsstun-direct:10.0.0.1:443 wstun-direct:10.0.0.1:80 httpt-direct:10.0.0.1:80 "
                                    "https-direct:10.0.0.1:443 ";
    const std::string hint_all = "wsstun-proxy:10.0.0.1:443 wsstun-direct:10.0.0.1:443 wstun-proxy:10.0.0.1:80 "
                                 "httpt-proxy:10.0.0.1:80 wstun-direct:10.0.0.1:80 httpt-direct:10.0.0.1:80 "
                                 "https-proxy:10.0.0.1:443 https-direct:10.0.0.1:443 ";
    const std::string other = "wsstun-proxy:r:443 wsstun-direct:r:443 wstun-proxy:r:80 httpt-proxy:r:80 "
                              "wstun-direct:r:80 httpt-direct:r:80 https-proxy:r:443 https-direct:r:443 ";
    auto saved = mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy;
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        if (flag)
            mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy = [] { return true; };
        else
            mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy = [] { return false; };
        AutoTransport at(o, last, {}, "t");
        at.init();
        std::string hint, rest;
        for (const auto &c : at.methods())
            (c.args.at(0) == "10.0.0.1" ? hint : rest) += c.type + ":" + c.args.at(0) + ":" +
                                                          std::to_string(c.ports.at(0)) + " ";
        EXPECT_EQ(hint, flag ? hint_direct : hint_all);
        EXPECT_EQ(rest, other);
        EXPECT_EQ(at.methods().at(0).type, flag ? "wsstun-direct" : "wsstun-proxy");
        EXPECT_EQ(at.methods().at(0).priority, 1000);
    }
    mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy = saved;
}

TEST_F(AutoTransportTest, PrioritiesBoostForceAndLastSuccess)
{
    const string_map two{{"connect", "a:80"}, {"additional", "b"}, {"noreadopt", "1"},
                         {"force", "wstun-direct;httpt-direct"}};
    {
        // Force renumbers; per destination 1000 - d - k before that.
        AutoTransport at(two, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), "wstun-direct:a:80@1000 wstun-direct:b:80@999 httpt-direct:a:80@998 "
                               "httpt-direct:b:80@997 ");
    }
    {
        string_map o = two;
        o.erase("force");
        o["nooldhttp"] = "";
        o["connect"] = "a:1,2";
        AutoTransport at(o, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), "direct:a:1@1000 direct:a:2@999 direct:b:1@999 direct:b:2@998 ");
    }
    {
        relay_test::log_capture log;
        AutoTransport at({{"connect", "a:80"}, {"noreadopt", "1"}, {"boost", "httpt-direct"}}, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), "httpt-direct:a:80@1002 wstun-proxy:a:80@1000 httpt-proxy:a:80@999 "
                               "wstun-direct:a:80@998 ");
        EXPECT_TRUE(log.has("boosting type [httpt-direct] +5"));
    }
    // The last success is tried first at 9999 and not again later.
    AutoTransport::cmd stored;
    stored.type = "httpt-direct";
    stored.args = {"a", "", ""};
    stored.ports = {80};
    last = mirn::pack_cmd(stored);
    {
        AutoTransport at({{"connect", "a:80"}, {"noreadopt", "1"}}, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), "httpt-direct:a:80@9999 wstun-proxy:a:80@1000 httpt-proxy:a:80@999 "
                               "wstun-direct:a:80@998 ");
    }
    {
        AutoTransport at({{"connect", "a:80"}, {"noreadopt", "1"}, {"force", "wstun-direct"}}, last, {}, "t");
        at.init();
        EXPECT_EQ(listing(at), "wstun-direct:a:80@1000 ");
    }
}

TEST_F(AutoTransportTest, PackedFormIsLbTypeArgsPorts)
{
    AutoTransport::cmd c;
    c.type = "httpt-direct";
    c.args = {"host", "orig", "1"};
    c.ports = {7615};
    c.lb = 3;
    c.priority = 12;
    std::string want;
    mirn_packet<int>::push(want, 3);
    mirn_packet<std::string>::push(want, "httpt-direct");
    for (const char *a : {"1", "orig", "host"})
        mirn_packet<std::string>::push(want, a);
    mirn::packet_push_unsigned(want, 3);
    mirn_packet<unsigned short>::push(want, 7615);
    mirn::packet_push_unsigned(want, 1);
    EXPECT_EQ(mirn::pack_cmd(c), want);
    const AutoTransport::cmd back = mirn::unpack_cmd(want);
    EXPECT_EQ(back.type, c.type);
    EXPECT_EQ(back.args, c.args);
    EXPECT_EQ(back.ports, c.ports);
    EXPECT_EQ(back.lb, 3);
    EXPECT_EQ(back.priority, 9999);
    EXPECT_THROW(mirn::unpack_cmd("garbage"), mirn::exception);
}

TEST_F(AutoTransportTest, ReportLinesOfEveryMethod)
{
    for (const bool strict : {false, true}) {
        string_map o{{"connect", "r"}, {"httpt_port", "7615,443,80"}, {"noreadopt", "1"}, {"test", ""},
                     {"http_proxy", "p:1"}, {"http_proxy_ssl", "q:2"}};
        if (strict)
            o["ssl_mode"] = "strict";
        std::vector<std::string> lines;
        AutoTransport at(o, last, {}, "t");
        at.set_report(collect, &lines);
        std::string type = "x", description;
        EXPECT_THROW(at.get_next({}, false, 20, &type, &description, nullptr), mirn::exception);
        const std::vector<std::string> want =
            strict ? std::vector<std::string>{"SSL connection to r:7615 (1000)",
                                              "Secure WebSocket tunnel to r:443 through web proxy ... NA ... (999)",
                                              "Secure WebSocket connection to r:443 (998)",
                                              "WebSocket (with SSL) tunnel to r:80 through web proxy ... NA ... (997)",
                                              "HTTP (with SSL) tunnel to r:80 through web proxy ... NA ... (996)",
                                              "WebSocket (with SSL) connection to r:80 (995)",
                                              "HTTP (with SSL) tunnel to r:80 (994)",
                                              "HTTPS connection to r:443 through web proxy ... NA ... (993)",
                                              "SSL connection to r:443 (992)"}
                   : std::vector<std::string>{
                         "TCP connection to r:7615 (1000)",
                         "Secure WebSocket (permissive SSL) tunnel to r:443 through web proxy ... NA ... (999)",
                         "Secure WebSocket (permissive SSL) connection to r:443 (998)",
                         "WebSocket tunnel to r:80 through web proxy ... NA ... (997)",
                         "HTTP tunnel to r:80 through web proxy ... NA ... (996)", "WebSocket connection to r:80 (995)",
                         "HTTP tunnel to r:80 (994)",
                         "HTTPS (permissive) connection to r:443 through web proxy ... NA ... (993)",
                         "SSL (permissive) connection to r:443 (992)"};
        EXPECT_EQ(lines, want);
        EXPECT_EQ(description, want.back());
        EXPECT_EQ(type, "");
        EXPECT_EQ(at.next_method(), 9);
    }
}

TEST_F(AutoTransportTest, RetryPassesPauseAndThenGiveUp)
{
    struct row {
        std::string retry, interval;
        std::vector<uint32_t> pauses;
        size_t passes;
        std::vector<std::string> log_lines;
    };
    const std::vector<row> rows = {
        {"2", "10", {10000000u, 10000000u}, 3,
         {"will retry 2 times, interval: 10 secs", "retries left: 2", "sleeping between retries: 10 secs...",
          "retries left: 1"}},
        {"1", "0", {}, 2, {"retries left: 1"}},
        // Beyond what a 32-bit microsecond count holds: clamped.
        {"1", "5000", {4294000000u}, 2, {"sleeping between retries: 5000 secs..."}},
        {"-1", "10", {}, 1, {}},
        {"1", "-1", {}, 1, {}},
    };
    for (const row &r : rows) {
        sleeps.clear();
        relay_test::log_capture log;
        std::vector<std::string> lines;
        AutoTransport at({{"connect", "r:5"}, {"noreadopt", "1"}, {"test", ""}, {"force", "direct"}, {"retry", r.retry},
                          {"retry_interval", r.interval}},
                         last, {}, "t");
        at.set_report(collect, &lines);
        try {
            at.get_next({}, false, 20, nullptr, nullptr, nullptr);
            ADD_FAILURE();
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), mirn::find_transport_e);
        }
        EXPECT_EQ(sleeps, r.pauses) << r.retry << " " << r.interval;
        EXPECT_EQ(lines.size(), r.passes);
        for (const std::string &l : r.log_lines)
            EXPECT_TRUE(log.has(l)) << l;
        EXPECT_TRUE(log.has("no working transport found"));
        // Used up: a later call throws without an attempt.
        lines.clear();
        EXPECT_THROW(at.get_next({}, false, 20, nullptr, nullptr, nullptr), mirn::exception);
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(AutoTransportTest, CutEndsEveryPassAndUnknownTypesAreSkipped)
{
    auto stored = [](const std::string &type) {
        AutoTransport::cmd c;
        c.type = type;
        c.args = {"r", ""};
        c.ports = {5};
        return mirn::pack_cmd(c);
    };
    const string_map base{{"connect", "r:5"}, {"nooldhttp", ""}, {"noreadopt", "1"}, {"test", ""},
                          {"retry_interval", "0"}};
    // A "cut" on top: nothing after it is tried, in any pass.
    for (const std::string retry : {"", "2"}) {
        relay_test::log_capture log;
        last = stored("cut");
        string_map o = base;
        o["retry"] = retry;
        std::vector<std::string> lines;
        AutoTransport at(o, last, {}, "t");
        at.set_report(collect, &lines);
        EXPECT_THROW(at.get_next({}, false, 20, nullptr, nullptr, nullptr), mirn::exception);
        EXPECT_EQ(listing(at), "cut:r:5@9999 direct:r:5@1000 ");
        EXPECT_TRUE(lines.empty()) << retry;
        EXPECT_EQ(at.next_method(), 0);
        EXPECT_EQ(log.has("retries left: 1"), retry == "2");
        EXPECT_TRUE(log.has("no working transport found"));
    }
    // An unknown type is a failed attempt without a line; the next call
    // goes on after it.
    relay_test::log_capture log;
    last = stored("bogus");
    std::vector<std::string> lines;
    AutoTransport at(base, last, {}, "t");
    at.set_report(collect, &lines);
    std::string description = "before";
    EXPECT_FALSE(at.get_next({}, true, 20, nullptr, &description, nullptr));
    EXPECT_TRUE(log.has("skipping method [bogus]"));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(description, "before");
    EXPECT_EQ(at.next_method(), 1);
    EXPECT_THROW(at.get_next({}, true, 20, nullptr, &description, nullptr), mirn::exception);
    EXPECT_EQ(lines, std::vector<std::string>{"TCP connection to r:5 (1000)"});
    EXPECT_EQ(description, lines.back());
}

TEST_F(AutoTransportTest, ProxyMethodWithoutProxyFailsBeforeItsLine)
{
    relay_test::log_capture log;
    std::vector<std::string> lines;
    AutoTransport at({{"connect", "r:80"}, {"noreadopt", "1"}, {"test", ""}, {"force", "wstun-proxy"},
                      {"connect_timeout", "5"}},
                     last, {}, "t");
    at.set_report(collect, &lines);
    std::string description = "before";
    // single_attempt returns empty at the entry that failed before its line.
    EXPECT_FALSE(at.get_next({}, true, 20, nullptr, &description, nullptr));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(description, "before");
    EXPECT_TRUE(log.has("exception occured"));
    EXPECT_TRUE(log.has("trying to get a transport (5 secs timeout)"));
}

TEST_F(AutoTransportTest, ProxySettings)
{
    struct row {
        string_map options;
        std::string system_file;
        std::string env_http, env_https;
        std::string http, https, pac;
        bool from_system;
    };
    const std::vector<row> rows = {
        {{{"http_proxy", "p"}}, "", "", "", "p:8080", "p:8080", "", false},
        {{{"http_proxy", "a:1"}, {"http_proxy_ssl", "b:2"}}, "", "", "", "a:1", "b:2", "", false},
        {{{"http_proxy_ssl", "b:2"}}, "", "", "", "b:2", "b:2", "", false},
        {{{"http_proxy", "http=h:1;https=s:2"}}, "", "", "", "h:1", "s:2", "", false},
        // Only an HTTPS entry: the HTTP proxy takes it.
        {{{"http_proxy", "https=s:2"}}, "", "", "", "s:2", "s:2", "", false},
        {{}, "HTTPEnable = 1\nHTTPProxy = h\nHTTPPort = 3128\nHTTPSEnable = 0\nHTTPSProxy = x\n", "", "",
         "h:3128", "h:3128", "", true},
        {{}, "HTTPEnable = 1\nHTTPProxy = h\n", "", "", "h:8080", "h:8080", "", true},
        {{}, "HTTPEnable = 1\nHTTPProxy = h\nHTTPPort = 1\nHTTPSEnable = 1\nHTTPSProxy = s\nHTTPSPort = 2\n", "",
         "", "h:1", "s:2", "", true},
        {{{"http_proxy_pac", "http://pac/x"}}, "HTTPEnable = 1\nHTTPProxy = h\n", "", "", "", "", "http://pac/x",
         false},
        // Without the file: the environment, host and port only.
        {{}, "", "http://user:secret@e:3128/", "", "e:3128", "e:3128", "", true},
        {{}, "", "e", "https://s:9", "e:8080", "s:9", "", true},
        {{}, "", "", "", "", "", "", false},
    };
    for (const row &r : rows) {
        std::filesystem::remove_all(root + "/Library");
        if (!r.system_file.empty())
            write_system_proxies(r.system_file);
        if (!r.env_http.empty())
            setenv("http_proxy", r.env_http.c_str(), 1);
        else
            unsetenv("http_proxy");
        if (!r.env_https.empty())
            setenv("https_proxy", r.env_https.c_str(), 1);
        else
            unsetenv("https_proxy");
        relay_test::log_capture log;
        AutoTransport at(r.options, last, {}, "t");
        const auto &d = at.get_http_proxy_data("dst");
        EXPECT_EQ(d.http_proxy, r.http) << ::join_map(r.options) << r.system_file << r.env_http;
        EXPECT_EQ(d.https_proxy, r.https) << ::join_map(r.options) << r.system_file << r.env_http;
        EXPECT_EQ(d.pac, r.pac);
        EXPECT_EQ(d.from_system, r.from_system) << r.system_file << r.env_http;
        for (const std::string &line : log.taken())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    // Built once per destination.
    write_system_proxies("HTTPEnable = 1\nHTTPProxy = h\n");
    AutoTransport at({}, last, {}, "t");
    EXPECT_EQ(at.get_http_proxy_data("dst").http_proxy, "h:8080");
    write_system_proxies("HTTPEnable = 1\nHTTPProxy = other\n");
    EXPECT_EQ(at.get_http_proxy_data("dst").http_proxy, "h:8080");
    EXPECT_EQ(at.get_http_proxy_data("dst2").http_proxy, "other:8080");
}

TEST(DesktopProxyValues, GsettingsPrintedValues)
{
    const struct {
        const char *printed;
        bool ok;
        const char *text;
    } strings[] = {
        {"'h.example'", true, "h.example"}, {"\"it's\"", true, "it's"}, {"'a\\'b'", true, "a'b"},
        {"''", true, ""},                   {"'open", false, ""},       {"h.example", false, ""},
        {"'a'b'", false, ""},               {"'a\\nb'", false, ""},   {"'a\\'", false, ""},
    };
    for (const auto &c : strings) {
        std::string out = "unchanged";
        EXPECT_EQ(platform::parse_gsettings_string(c.printed, out), c.ok) << c.printed;
        if (c.ok) {
            EXPECT_EQ(out, c.text) << c.printed;
        }
    }
    const struct {
        const char *printed;
        bool ok;
        long long value;
    } ints[] = {{"3128", true, 3128}, {"uint32 8080", true, 8080}, {"0", true, 0},
                {"-1", false, 0},     {"'3128'", false, 0},        {"", false, 0}};
    for (const auto &c : ints) {
        long long out = -7;
        EXPECT_EQ(platform::parse_gsettings_int(c.printed, out), c.ok) << c.printed;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.printed;
        }
    }
}

class counting_password : public mirn::httpt_password {
public:
    void ask(bool, std::string, std::string &user, std::string &password) override
    {
        ++calls;
        user = "app";
        password = "apppw";
    }
    int calls = 0;
};

TEST_F(AutoTransportTest, ForcedAccountIsOfferedOnce)
{
    auto *app = new counting_password;
    mirn::object<mirn::httpt_password> provider(app);
    mirn::cached_pwd pwd("forced", "fpw", provider);
    std::string user, password;
    pwd.ask(false, "p:1", user, password);
    EXPECT_EQ(user + "/" + password, "forced/fpw");
    EXPECT_EQ(app->calls, 0);
    pwd.ask(false, "p:1", user, password);
    EXPECT_EQ(user + "/" + password, "app/apppw");
    EXPECT_EQ(app->calls, 1);
    EXPECT_EQ(mirn::shown_connect_options({{"http_proxy", "p:1"}, {"http_proxy_user", "u"},
                                           {"http_proxy_password", "pw"}, {"force", "direct"}}),
              (string_map{{"http_proxy", "... NA ..."}, {"http_proxy_user", "... NA ..."},
                          {"http_proxy_password", "... NA ..."}, {"force", "direct"}}));
    // No forced account left and no provider: the handle failure.
    mirn::cached_pwd bare("", "", {});
    EXPECT_THROW(bare.ask(false, "p:1", user, password), mirn::exception);
}

class recording_filter : public mirn::AutoTransportFilter {
public:
    void configure(const string_map &options, std::string &, void (*)(void *, std::string), void *,
                   mirn::object<mirn::httpt_password> password) override
    {
        configured = options.count("connect") != 0;
        ++configures;
        provider = password.raw();
    }
    mirn::object<Sink> wrap_sink(mirn::object<rptTransportSink>) override
    {
        ++wraps;
        return {};
    }
    bool configured = false;
    int configures = 0, wraps = 0;
    mirn::httpt_password *provider = nullptr;
};

struct null_provider : mirn::httpt_password {
    void ask(bool, std::string, std::string &, std::string &) override {}
};

TEST_F(AutoTransportTest, FilterIsConfiguredUnlessRqueueIsFalse)
{
    for (const std::string rqueue : {"true", "false"}) {
        auto *f = new recording_filter;
        mirn::object<mirn::AutoTransportFilter> filter(f);
        AutoTransport at({{"connect", "r:1"}, {"noreadopt", "1"}, {"rqueue", rqueue}}, last, {}, "t");
        at.set_filter(filter);
        at.init();
        EXPECT_EQ(f->configured, rqueue == "true");
    }
}

TEST_F(AutoTransportTest, FilterSetAfterInitIsConfiguredAtOnceWithTheProvider)
{
    for (const std::string rqueue : {"true", "false"}) {
        AutoTransport at({{"connect", "r:1"}, {"noreadopt", "1"}, {"rqueue", rqueue}}, last, {}, "t");
        at.init();
        auto *p = new null_provider;
        at.set_httpt_password(mirn::object<mirn::httpt_password>(p));
        auto *f = new recording_filter;
        mirn::object<mirn::AutoTransportFilter> filter(f); // outlives a refused filter
        at.set_filter(filter);
        EXPECT_EQ(f->configures, rqueue == "true" ? 1 : 0);
        EXPECT_EQ(f->provider, rqueue == "true" ? p : nullptr);
        at.init(); // not a second time
        EXPECT_EQ(f->configures, rqueue == "true" ? 1 : 0);
    }
}

TEST_F(AutoTransportTest, EmptyFilterHandleTurnsFilteringOff)
{
    AutoTransport at({{"connect", "r:1"}, {"noreadopt", "1"}, {"test", "1"}}, last, {}, "t");
    auto *f = new recording_filter;
    mirn::object<mirn::AutoTransportFilter> filter(f);
    at.set_filter(filter);
    // Test mode connects nothing; an empty wrapped sink is all a test filter gives.
    auto attempt = [&] {
        try {
            at.get_next({}, true, 1, nullptr, nullptr, nullptr);
        } catch (...) {
        }
    };
    attempt();
    EXPECT_EQ(f->wraps, 1);
    at.set_filter({});
    attempt();
    EXPECT_EQ(f->wraps, 1);
}

TEST(AutoTransportListing, NineMethodsInTableOrderThenNullForGood)
{
    const std::vector<std::string> expected{"direct",      "wsstun-proxy", "wsstun-direct",
                                            "wstun-proxy", "httpt-proxy",  "wstun-direct",
                                            "httpt-direct", "https-proxy", "https-direct"};
    std::vector<std::string> listed;
    EXPECT_EQ(autotransport_list_transports(
                  [](void *ctx, const char *name) { static_cast<std::vector<std::string> *>(ctx)->push_back(name); },
                  &listed),
              nullptr);
    EXPECT_EQ(listed, expected);

    mirn::iterate_at_transports it;
    const char *first = it.next();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "direct");
    for (size_t i = 1; i < expected.size(); ++i)
        EXPECT_EQ(std::string(it.next()), expected[i]);
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(it.next(), nullptr);
    // The names are the process's: a second cursor hands out the same text.
    EXPECT_EQ(mirn::iterate_at_transports().next(), first);
}

} // namespace
