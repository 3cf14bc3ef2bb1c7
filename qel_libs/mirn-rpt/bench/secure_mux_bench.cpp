// The multiplexer's secure channel in process: a multiplexer in the internal
// mode whose inner TLS client talks to a relay end made of a server SSLFilter,
// beside the SSLFilter pair alone and OpenSSL over memory BIOs with the same
// certificate; and the internal mode's start (handshake and key exchange)
// beside one bare TLS handshake.
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/relay/key_cs.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <TestPki.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using mirn::netbuf;
using mirn::object;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private store and certificates for the whole run.
struct setup {
    setup()
    {
        char dir_template[] = "/tmp/secure-mux-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        std::string error;
        ok = !dir.empty() && manager_server::makeTestPki(dir, error);
        cert = read_file(dir + "/selfsigned.pem");
        key = read_file(dir + "/selfsigned.key");
        mirn::init_mirnlock();
    }
    ~setup() { std::filesystem::remove_all(dir); }
    std::string dir, cert, key;
    bool ok = false;
};
setup &env()
{
    static setup s;
    return s;
}

object<mirn::mbedtls_ctx> server_ctx()
{
    object<mirn::mbedtls_ctx> c(new mirn::mbedtls_ctx);
    c->set_verify_peer(false);
    c->use_cert(env().cert, env().key, "");
    return c;
}

object<mirn::mbedtls_ctx> client_ctx()
{
    object<mirn::mbedtls_ctx> c(new mirn::mbedtls_ctx);
    c->set_verify_peer(true);
    c->use_trusted_ca(env().cert, "");
    return c;
}

void frame(netbuf &data, unsigned long long channel)
{
    mirn::vint_push(data, channel, false);
    mirn::vint_push(data, static_cast<unsigned long long>(data.size()), false);
}

// One complete frame off the front, or false.
bool take_frame(netbuf &buffer, unsigned long long &channel, netbuf &payload)
{
    unsigned long long length = 0;
    int count = 0;
    if (!mirn::vint_read_front(buffer, length, count) || (unsigned long long)buffer.size() < count + length)
        return false;
    buffer.erase_front(count);
    payload = netbuf(buffer, 0, int(length));
    buffer.erase_front(int(length));
    return mirn::vint_pop_front(payload, channel);
}

// The relay side: answers the request, runs the inner TLS server, answers
// "connection-keys" with "connection-keys-cached" and counts channel data.
class relay_end : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        if (!replied) {
            replied = true;
            mux->received(netbuf::from_string("HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n\r\n"));
            return;
        }
        outer.append(data);
        if (busy)
            return; // the running call below takes it
        busy = true;
        unsigned long long channel = 0;
        netbuf payload;
        while (take_frame(outer, channel, payload)) {
            if (channel != 1) {
                if (channel != 0)
                    bytes += payload.size();
                continue;
            }
            inner.append(server->received(payload));
            to_mux(server->take_output());
            unsigned long long ich = 0;
            netbuf ip;
            while (take_frame(inner, ich, ip)) {
                if (ich != 0) {
                    bytes += ip.size();
                    continue;
                }
                std::string command;
                mirn_packet<std::string>::pop(ip, command);
                if (command == "connection-keys") {
                    netbuf answer;
                    mirn_packet<std::string>::push(answer, std::string("connection-keys-cached"));
                    frame(answer, 0);
                    to_mux(server->send(answer));
                }
            }
        }
        busy = false;
    }
    void to_mux(netbuf records)
    {
        if (records.empty())
            return;
        frame(records, 1);
        mux->received(records);
    }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}

    mirn::rptMux *mux = nullptr;
    object<mirn::SSLFilter> server = mirn::mbedtls_create_filter(server_ctx(), true, "bench-relay ");
    netbuf outer, inner;
    bool replied = false, busy = false;
    long long bytes = 0;
};

class null_mux_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return tag; }
    void queue_empty() override {}
    void broken() override {}
    void received(long long, netbuf &) override {}
    void channel_error(long long, std::string) override {}
    void channel_closed(long long) override {}
    void pong(const netbuf &) override {}
    void frame_received(int, long long) override {}
    void service_address(const std::string &, const std::string &, int &) override {}
    std::string tag = "bench";
};

// A multiplexer started in the internal mode over a fresh relay end.
object<mirn::rptMux> internal_mux(relay_end *&end)
{
    std::string packed;
    const std::map<std::string, std::string> keys{{"key_cs", env().cert}};
    mirn_packet<std::map<std::string, std::string>>::push(packed, keys);
    object<mirn::rptMux> mux(new mirn::rptMux(object<mirn::rptMuxSink>(new null_mux_sink), "a.test", "a.test", "",
                                              packed, 1, ""));
    mux->pin_policy = [] { return mirn::key_cs_policy{}; };
    end = new relay_end;
    object<rptTransport> transport(end);
    end->mux = mux.raw();
    mux->start_and_wait(transport, 5, mirn::at_ssl_internal);
    return mux;
}

void BM_MuxSecureChannel(benchmark::State &state)
{
    if (!env().ok)
        return state.SkipWithError("no test certificates");
    relay_end *end = nullptr;
    object<mirn::rptMux> mux = internal_mux(end);
    const int64_t channel = mux->open_channel("ECHO", true);
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    const long long before = end->bytes;
    for (auto _ : state)
        mux->send(channel, payload, false);
    if (end->bytes - before != (long long)state.iterations() * state.range(0))
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    mux->disconnect();
}

void handshake(const object<mirn::SSLFilter> &client, const object<mirn::SSLFilter> &server)
{
    for (int round = 0; round < 20; ++round) {
        netbuf c2s = client->take_output(), s2c = server->take_output();
        if (c2s.empty() && s2c.empty())
            return;
        if (!c2s.empty())
            server->received(c2s);
        if (!s2c.empty())
            client->received(s2c);
    }
}

void BM_SslFilterPair(benchmark::State &state)
{
    if (!env().ok)
        return state.SkipWithError("no test certificates");
    object<mirn::SSLFilter> server = mirn::mbedtls_create_filter(server_ctx(), true, "S ");
    object<mirn::SSLFilter> client = mirn::mbedtls_create_filter(client_ctx(), false, "C ");
    handshake(client, server);
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    long long bytes = 0;
    for (auto _ : state)
        bytes += server->received(client->send(payload)).size();
    if (bytes != (long long)state.iterations() * state.range(0))
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Moves what one memory BIO holds into the other.
void carry(BIO *from, BIO *to)
{
    char buffer[65536];
    int n;
    while ((n = BIO_read(from, buffer, sizeof buffer)) > 0)
        BIO_write(to, buffer, n);
}

void BM_OpenSslMemoryBio(benchmark::State &state)
{
    if (!env().ok)
        return state.SkipWithError("no test certificates");
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(sctx, (env().dir + "/selfsigned.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, (env().dir + "/selfsigned.key").c_str(), SSL_FILETYPE_PEM);
    SSL *s = SSL_new(sctx), *c = SSL_new(cctx);
    BIO *c2s = BIO_new(BIO_s_mem()), *s2c = BIO_new(BIO_s_mem());
    BIO *s_in = BIO_new(BIO_s_mem()), *c_in = BIO_new(BIO_s_mem());
    SSL_set_bio(c, c_in, c2s);
    SSL_set_bio(s, s_in, s2c);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    for (int round = 0; round < 20 && (!SSL_is_init_finished(c) || !SSL_is_init_finished(s)); ++round) {
        SSL_do_handshake(c);
        carry(c2s, s_in);
        SSL_do_handshake(s);
        carry(s2c, c_in);
    }
    const std::string payload(size_t(state.range(0)), 'x');
    std::string buffer(size_t(state.range(0)) + 1024, '\0');
    long long bytes = 0;
    for (auto _ : state) {
        SSL_write(c, payload.data(), int(payload.size()));
        carry(c2s, s_in);
        int n;
        while ((n = SSL_read(s, buffer.data(), int(buffer.size()))) > 0)
            bytes += n;
    }
    if (bytes != (long long)state.iterations() * state.range(0))
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}

void BM_MuxInternalStart(benchmark::State &state)
{
    if (!env().ok)
        return state.SkipWithError("no test certificates");
    for (auto _ : state) {
        relay_end *end = nullptr;
        object<mirn::rptMux> mux = internal_mux(end);
        mux->disconnect();
    }
}

void BM_BareTlsHandshake(benchmark::State &state)
{
    if (!env().ok)
        return state.SkipWithError("no test certificates");
    for (auto _ : state) {
        object<mirn::SSLFilter> server = mirn::mbedtls_create_filter(server_ctx(), true, "S ");
        object<mirn::SSLFilter> client = mirn::mbedtls_create_filter(client_ctx(), false, "C ");
        handshake(client, server);
        if (!client->handshake_done())
            state.SkipWithError("no handshake");
    }
}

} // namespace

BENCHMARK(BM_MuxSecureChannel)->Arg(1024)->Arg(65536);
BENCHMARK(BM_SslFilterPair)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenSslMemoryBio)->Arg(1024)->Arg(65536);
BENCHMARK(BM_MuxInternalStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTlsHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
