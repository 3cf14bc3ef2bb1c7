// The proxy authentication engine as scripted exchanges: what arrives per
// call, the code each call returns and the bytes the engine writes.
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/net/httpt_auth_engine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using mirn::httpt_auth_engine;

xstd::http request(const std::string &method, const std::string &length = std::string())
{
    xstd::http r = xstd::get_http_request(method, method == "CONNECT" ? "relay:443" : "/t", 1, 1);
    r.set_field("Host", "relay");
    if (!length.empty())
        r.set_field("Content-Length", length);
    return r;
}

std::string ntlm_challenge()
{
    std::string m("NTLMSSP\0\x02\0\0\0\0\0\0\0\0\0\0\0\x01\x02\0\0\x01\x23\x45\x67\x89\xab\xcd\xef", 32);
    m += std::string(8, '\0');
    return "NTLM " + xstd::encode_base64(m.data(), m.size()).to_string();
}

// One call of a script. `out` lists texts the output must hold; a first
// entry "=" wants the whole output to equal the second.
struct step {
    enum kind { feed, credentials, reset, renew } what = feed;
    std::string data{}; // fed bytes, or "user:password" for credentials
    int code = 0;     // for feed and renew: what received() returns
    std::vector<std::string> out{};
    std::vector<std::string> not_out{};
};

struct exchange {
    const char *name;
    xstd::http req;
    std::vector<step> steps;
    std::string flushed = "";      // the tunnel bytes after a final 3
    bool check_content_type = false; // the 2017-04-19 flag
    xstd::http renew_req = xstd::http();
};

const char *ok = "HTTP/1.1 200 OK\r\n\r\n";
std::string p407(const std::vector<std::string> &challenges, const std::string &body = std::string())
{
    std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const std::string &c : challenges)
        r += "Proxy-Authenticate: " + c + "\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string digest = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
const std::string digest_int = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int\"";
const std::string basic = "Basic realm=\"r\"";
const char *basic_up = "Proxy-Authorization: Basic dTpw"; // u:p

// A fresh engine for the request; a POST is made from a GET engine that
// met no proxy, as an HTTP connection's first engine would be.
std::unique_ptr<httpt_auth_engine> make_engine(const xstd::http &r)
{
    if (r.method != "POST")
        return std::make_unique<httpt_auth_engine>(r, "proxy", 3128);
    httpt_auth_engine first(request("GET"), "proxy", 3128);
    return std::make_unique<httpt_auth_engine>(r, "proxy", 3128, &first);
}

// Each test sets the content-type flag itself.
class HttptAuthEngine : public ::testing::Test {
protected:
    void SetUp() override { mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type = +[] { return false; }; }
    void TearDown() override { mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type = m_saved; }

private:
    bool (*m_saved)() = mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type;
};

void run(const exchange &x)
{
    SCOPED_TRACE(x.name);
    mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type =
        x.check_content_type ? +[] { return true; } : +[] { return false; };
    std::unique_ptr<httpt_auth_engine> engine = make_engine(x.req);
    int last = -1;
    for (size_t i = 0; i < x.steps.size(); ++i) {
        const step &s = x.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        mirn::netbuf out;
        if (s.what == step::credentials) {
            const size_t colon = s.data.find(':');
            engine->set_credentials("proxy:3128", s.data.substr(0, colon), s.data.substr(colon + 1));
            continue;
        }
        if (s.what == step::reset) {
            engine->connection_was_reset();
            continue;
        }
        if (s.what == step::renew)
            engine = std::make_unique<httpt_auth_engine>(x.renew_req, "proxy", 3128, engine.get());
        mirn::netbuf data = mirn::netbuf::from_string(s.data);
        mirn::netmt_packet_handled token;
        last = engine->received(data, token, out);
        EXPECT_EQ(last, s.code);
        const std::string text = out.to_string();
        if (!s.out.empty() && s.out[0] == "=")
            EXPECT_EQ(text, s.out.at(1));
        else
            for (const std::string &want : s.out)
                EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
        for (const std::string &unwanted : s.not_out)
            EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << " in " << text;
    }
    if (last == httpt_auth_engine::done) {
        mirn::netbuf tunnel;
        mirn::netmt_packet_handled token;
        engine->flush_received(tunnel, token);
        EXPECT_EQ(tunnel.to_string(), x.flushed);
    }
}

const std::string get_line = "GET /t HTTP/1.1\r\n";

TEST_F(HttptAuthEngine, ScriptedExchanges)
{
    const std::string plain_get = "GET /t HTTP/1.1\r\nHost: relay\r\n\r\n";
    const std::vector<exchange> table = {
        {"no proxy: 200 at once, tunnel bytes behind it kept",
         request("GET"),
         {{step::feed, "", 0, {"=", plain_get}}, {step::feed, "HTTP/1.0 200 OK\r\n\r\nTUN", 3}},
         "TUN"},
        {"Digest wins over Basic, answered after a reconnect",
         request("GET"),
         {{step::feed, "", 0, {get_line}, {"Proxy-Authorization"}},
          {step::feed, p407({basic, digest}), 4},
          {step::credentials, "u:p"},
          {step::feed, "", 1, {"=", ""}},
          {step::reset},
          {step::feed, "", 0, {get_line, "Proxy-Authorization: Digest ", "username=\"u\""}},
          {step::feed, ok, 3}}},
        {"auth-int-only Digest falls to Basic",
         request("GET"),
         {{step::feed, "", 0, {get_line}},
          {step::feed, p407({digest_int, basic}), 4},
          {step::credentials, "u:p"},
          {step::feed, "", 1},
          {step::reset},
          {step::feed, "", 0, {basic_up}},
          {step::feed, ok, 3}}},
        {"auth-int-only Digest falls to NTLM",
         request("GET"),
         {{step::feed, "", 0, {get_line}},
          {step::feed, p407({digest_int, "NTLM"}), 4},
          {step::credentials, "u:p"},
          {step::feed, "", 1},
          {step::reset},
          {step::feed, "", 0, {"Proxy-Authorization: NTLM TlRMTVNTUAAB"}}}},
        {"auth-int-only Digest alone is a failure",
         request("GET"),
         {{step::feed, "", 0, {get_line}},
          {step::feed, p407({digest_int}), 4},
          {step::credentials, "u:p"},
          {step::feed, "", 5}}},
        {"NTLM: negotiate, challenge, authenticate on the same connection after the 407 body",
         request("GET"),
         {{step::feed, "", 0, {get_line}},
          {step::feed, p407({"NTLM"}), 4},
          {step::credentials, "DOM\\user:pw"},
          {step::feed, "", 1},
          {step::reset},
          {step::feed, "", 0, {"Proxy-Authorization: NTLM TlRMTVNTUAAB"}},
          {step::feed, p407({ntlm_challenge()}, "abcd").substr(0, p407({ntlm_challenge()}, "abcd").size() - 2), 0},
          {step::feed, "cd", 0, {get_line, "Proxy-Authorization: NTLM TlRMTVNTUAAD"}},
          {step::feed, ok, 3}}},
        {"NTLM authenticate refused: rejected",
         request("GET"),
         {{step::feed, "", 0},
          {step::feed, p407({"NTLM"}), 4},
          {step::credentials, "user@DOM:pw"},
          {step::feed, "", 1},
          {step::reset},
          {step::feed, "", 0, {"NTLM TlRMTVNTUAAB"}},
          {step::feed, p407({ntlm_challenge()}), 0, {"NTLM TlRMTVNTUAAD"}},
          {step::feed, p407({"NTLM"}), 6}}},
        {"second 407 after Basic: rejected, new credentials start over, the new POST probes empty",
         request("GET"),
         {{step::feed, "", 0},
          {step::feed, p407({basic}), 4},
          {step::credentials, "u:p"},
          {step::feed, "", 1},
          {step::reset},
          {step::feed, "", 0, {basic_up}},
          {step::feed, p407({basic}), 6},
          {step::credentials, "v:q"},
          {step::feed, "", 2},
          {step::renew, "", 0, {"POST /t HTTP/1.1", "Content-Length: 0\r\n"}, {"Proxy-Authorization"}},
          {step::feed, p407({basic}), 1},
          {step::reset},
          {step::feed, "", 3, {"Content-Length: 10\r\n", "Proxy-Authorization: Basic djpx"}}},
         "",
         false,
         request("POST", "10")},
        {"second 407 after Digest: rejected",
         request("GET"),
         {{step::feed, "", 0},
          {step::feed, p407({digest}), 4},
          {step::credentials, "u:p"},
          {step::feed, "", 1},
          {step::reset},
          {step::feed, "", 0, {"Digest"}},
          {step::feed, p407({digest}), 6}}},
        {"POST with a real length is done once written",
         request("POST", "10"),
         {{step::feed, "", 3, {"POST /t HTTP/1.1", "Content-Length: 10\r\n"}}}},
        {"POST with length 0 waits for its answer",
         request("POST", "0"),
         {{step::feed, "", 0, {"Content-Length: 0\r\n"}}, {step::feed, ok, 3}}},
        {"CONNECT 200 with Content-Length 5 eats exactly 5",
         request("CONNECT"),
         {{step::feed, "", 0, {"CONNECT relay:443 HTTP/1.1"}},
          {step::feed, "HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nabc", 0},
          {step::feed, "deXYZ", 3}},
         "XYZ"},
        {"WebSocket upgrade answered 101",
         [] {
             xstd::http r = request("GET");
             r.set_field("Connection", "Upgrade");
             return r;
         }(),
         {{step::feed, "", 0}, {step::feed, "HTTP/1.1 101 Switching Protocols\r\n\r\nframe", 3}},
         "frame"},
        {"WebSocket upgrade answered 200 is a failure",
         [] {
             xstd::http r = request("GET");
             r.set_field("Connection", "keep-alive, Upgrade");
             return r;
         }(),
         {{step::feed, "", 0}, {step::feed, ok, 5}}},
        {"redirect is not followed", request("GET"),
         {{step::feed, "", 0}, {step::feed, "HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", 5}}},
        {"other status", request("GET"), {{step::feed, "", 0}, {step::feed, "HTTP/1.1 503 Busy\r\n\r\n", 5}}},
        {"no known scheme", request("GET"),
         {{step::feed, "", 0}, {step::feed, p407({"Negotiate"}), 4}, {step::credentials, "u:p"}, {step::feed, "", 5}}},
        {"content type checked: wrong type fails", request("GET"),
         {{step::feed, "", 0}, {step::feed, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 5}},
         "",
         true},
        {"content type checked: tunnel type passes", request("GET"),
         {{step::feed, "", 0},
          {step::feed, "HTTP/1.1 200 OK\r\nContent-Type: Application/Octet-Stream\r\n\r\n", 3}},
         "",
         true},
        {"content type not checked without the flag", request("GET"),
         {{step::feed, "", 0}, {step::feed, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 3}}},
    };
    for (const exchange &x : table)
        run(x);
}

// A token that counts its releases.
struct counted_token : mirn::refc_obj_class {
    std::atomic<int> *released;
    explicit counted_token(std::atomic<int> *r) : released(r) {}
    ~counted_token() override { ++*released; }
};
mirn::netmt_packet_handled token_for(std::atomic<int> &released)
{
    return mirn::make_packet_handled(mirn::refc_obj<counted_token>(new counted_token(&released)));
}

TEST_F(HttptAuthEngine, HeaderByteByByteReleasesEachToken)
{
    httpt_auth_engine engine(request("GET"), "proxy", 3128);
    mirn::netbuf out, none;
    mirn::netmt_packet_handled no_token;
    ASSERT_EQ(engine.received(none, no_token, out), 0);
    const std::string header = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n";
    std::atomic<int> released{0};
    for (size_t i = 0; i < header.size(); ++i) {
        mirn::netbuf byte = mirn::netbuf::from_string(header.substr(i, 1));
        mirn::netmt_packet_handled token = token_for(released);
        out.clear();
        const int code = engine.received(byte, token, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(int(i) + 1, released.load()) << "the token of byte " << i << " was kept";
        EXPECT_EQ(code, i + 1 < header.size() ? 0 : 3) << i;
    }
    mirn::netbuf tunnel;
    mirn::netmt_packet_handled token;
    engine.flush_received(tunnel, token);
    EXPECT_TRUE(tunnel.empty());
}

TEST_F(HttptAuthEngine, TunnelBytesComeOutUnderOneTokenThenAreNoLongerQueued)
{
    httpt_auth_engine engine(request("GET"), "proxy", 3128);
    mirn::netbuf out, none;
    mirn::netmt_packet_handled no_token;
    engine.received(none, no_token, out);
    std::atomic<int> released{0};
    mirn::netbuf first = mirn::netbuf::from_string("HTTP/1.1 200 OK\r\n\r\nAB");
    mirn::netmt_packet_handled t1 = token_for(released);
    ASSERT_EQ(engine.received(first, t1, out), 3);
    mirn::netbuf second = mirn::netbuf::from_string("CD");
    mirn::netmt_packet_handled t2 = token_for(released);
    ASSERT_EQ(engine.received(second, t2, out), 3);
    EXPECT_EQ(released.load(), 0);

    mirn::netbuf tunnel = mirn::netbuf::from_string("old");
    mirn::netmt_packet_handled joined = token_for(released);
    engine.flush_received(tunnel, joined);
    EXPECT_EQ(tunnel.to_string(), "ABCD");
    EXPECT_EQ(released.load(), 1) << "the output token's old value is let go";
    joined.reset();
    EXPECT_EQ(released.load(), 3);

    mirn::netbuf later = mirn::netbuf::from_string("EF");
    mirn::netmt_packet_handled t3 = token_for(released);
    EXPECT_EQ(engine.received(later, t3, out), 3);
    engine.flush_received(tunnel, joined);
    EXPECT_EQ(tunnel.to_string(), "") << "after the flush nothing is buffered";
    EXPECT_EQ(joined.object, nullptr);
}

TEST_F(HttptAuthEngine, CredentialsCarryOverOnlyForTheSameProxy)
{
    httpt_auth_engine first(request("GET"), "proxy", 3128);
    mirn::netbuf out, none;
    mirn::netmt_packet_handled token;
    first.received(none, token, out);
    mirn::netbuf challenge = mirn::netbuf::from_string(p407({basic}));
    ASSERT_EQ(first.received(challenge, token, out), 4);
    first.set_credentials("proxy:3128", "u", "p");

    for (auto [host, port, carried] : {std::tuple{"proxy", 3128, true}, {"proxy", 8080, false}, {"PROXY", 3128, false}}) {
        SCOPED_TRACE(std::string(host) + ":" + std::to_string(port));
        httpt_auth_engine next(request("POST", "7"), host, port, &first);
        out.clear();
        ASSERT_EQ(next.received(none, token, out), 0) << "the 407 seen carries over: an empty probe";
        mirn::netbuf again = mirn::netbuf::from_string(p407({basic}));
        EXPECT_EQ(next.received(again, token, out), carried ? 1 : 4);
    }
}

TEST_F(HttptAuthEngine, MisuseThrowsTheOperationsName)
{
    auto thrown = [](auto &&call) {
        try {
            call();
        } catch (const mirn::exception &e) {
            return e.description();
        }
        return std::string("nothing");
    };
    EXPECT_EQ(thrown([] { httpt_auth_engine(request("POST", "5"), "proxy", 1); }),
              ":Error in 'httpt_auth_engine'");

    httpt_auth_engine engine(request("GET"), "proxy", 3128);
    EXPECT_EQ(thrown([&] { engine.set_credentials("proxy:3128", "u", "p"); }), ":Error in 'set_credentials'");
    EXPECT_EQ(thrown([&] { engine.connection_was_reset(); }), ":Error in 'connection_was_reset'");
    mirn::netbuf out, none, tunnel;
    mirn::netmt_packet_handled token;
    EXPECT_EQ(thrown([&] { engine.flush_received(tunnel, token); }), ":Error in 'flush_received'");
    engine.received(none, token, out);
    mirn::netbuf challenge = mirn::netbuf::from_string(p407({basic}));
    ASSERT_EQ(engine.received(challenge, token, out), 4);
    EXPECT_EQ(thrown([&] { engine.set_credentials("other:3128", "u", "p"); }), ":Error in 'set_credentials'");
    EXPECT_EQ(thrown([&] { engine.set_credentials("proxy:3128", "u:x", "p"); }), "nothing");
    EXPECT_NE(thrown([&] { engine.received(none, token, out); }), "nothing")
        << "Basic cannot carry a ':' in the user name";
}

} // namespace
